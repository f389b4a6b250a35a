// The image: download, validation, the record of the upgrade, the flash write, the reboot.
#include "qud.h"
#include "orv_img.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum UpgradeResult { UPGRADE_OK, UPGRADE_FAILED_A, UPGRADE_FAILED_B, UPGRADE_ALREADY_INSTALLED };

// The downloaded file, mapped rather than copied: the bytes validated are the bytes written,
// and a large image costs no private memory.
class ImageFile {
public:
  // open() can stop halfway, with nothing opened, with a descriptor but no mapping, or with
  // MAP_FAILED, so each resource is tested separately.
  ~ImageFile()
  {
    if (map_ != nullptr && map_ != MAP_FAILED)
      munmap(map_, len_);
    if (fd_ >= 0)
      close(fd_);
  }
  // Meant for one call per object: a second call would overwrite the descriptor and mapping
  // without releasing them. On failure, whatever was acquired is left to the destructor.
  UpgradeResult open(const char *path)
  {
    struct stat st;
    if (stat(path, &st) != 0) {
      orvLog_error("cannot stat firmware file");
      return UPGRADE_FAILED_A;
    }
    // Lengths are handed on as UINT32, so 0xFFFFFFFF bytes is the largest size accepted. The cast
    // also turns a negative size into a huge one, which is refused here.
    if ((uint64_t)st.st_size > 0xFFFFFFFFull) {
      orvLog_error("malloc failed!");
      return UPGRADE_FAILED_A;
    }
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      orvLog_error("cannot open firmware file");
      return UPGRADE_FAILED_A;
    }
    struct stat now;
    // The path is looked up twice, by stat and by open. Comparing sizes refuses a file that was
    // replaced or resized in between, so len_ matches the descriptor that gets mapped.
    if (fstat(fd_, &now) != 0 || now.st_size != st.st_size) {
      orvLog_error("unable to read firmware file\n");
      return UPGRADE_FAILED_A;
    }
    len_ = (size_t)st.st_size;
    // An empty file maps to nothing; validation refuses it like any other bad image.
    if (len_ > 0) {
      map_ = mmap(nullptr, len_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (map_ == MAP_FAILED) {
        orvLog_error("unable to read firmware file\n");
        return UPGRADE_FAILED_A;
      }
    }
    return UPGRADE_OK;
  }
  // The pointer is not const, but the pages are mapped PROT_READ, so writing through it would
  // fault. With length 0 there is no mapping, and callers still get a non-null pointer.
  char *data() const { return len_ ? (char *)map_ : (char *)""; }
  UINT32 length() const { return (UINT32)len_; }

private:
  int fd_ = -1;
  void *map_ = nullptr;
  size_t len_ = 0;
};

// rm -rf /var/auxfs/core*: old core dumps would not fit beside the new image.
void removeCoreFiles(void)
{
  char dir[ORV_PATH_MAX];
  if (!orvRoot_path(QUD_CORE_DIR, dir, sizeof(dir)))
    return;
  DIR *d = opendir(dir);
  if (d == nullptr)
    return;
  struct dirent *e;
  while ((e = readdir(d)) != nullptr) {
    // A prefix match: "core" and "core.123" are both removed, while "." and ".." are skipped.
    if (strncmp(e->d_name, "core", 4) != 0)
      continue;
    char path[ORV_PATH_MAX + 256];
    snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
    const char *argv[] = {"rm", "-rf", "--", path, nullptr};
    prctl_runCommandBlocking(argv, nullptr);
  }
  closedir(d);
}

UpgradeResult upgrade(QudContext *ctx, bool *rebooting)
{
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(QUD_IMG_FILE, path, sizeof(path))) {
    orvLog_error("cannot stat firmware file");
    return UPGRADE_FAILED_A;
  }
  ImageFile img;
  UpgradeResult r = img.open(path);
  if (r != UPGRADE_OK)
    return r;
  UINT32 format = orvImg_validateImage(img.data(), img.length(), nullptr);
  if (format == 0) {
    orvLog_error("Invalid image!");
    return UPGRADE_FAILED_B;
  }
  if (!orvImg_isPartialAzoImage(img.data(), img.length())) {
    orvLog_error("ITS FULL AN IMAGE,NOT ALLOWED TO WRITE VIA QUD !!!!");
    orvLog_error("Invalid image!");
    return UPGRADE_FAILED_B;
  }
  // The name offered need not be the one the image carries, so the name check before the
  // download can miss an image already running: writing it again would loop for ever.
  if (orvImg_isInstalledImage(img.data(), img.length())) {
    orvLog_notice("Image %s is the one installed, not writing it again", ctx->info.image);
    return UPGRADE_ALREADY_INSTALLED;
  }
  qudReplaceString(&ctx->qud->statusHost, ctx->info.statusHost);
  qudReplaceString(&ctx->qud->statusPath, ctx->info.statusPath);
  ctx->qud->upgradePerformed = TRUE;
  qudReplaceString(&ctx->qud->FVCName, ctx->info.image);
  ctx->qud->dailyChecksCount = 0;
  qudSaveObject(ctx);
  removeCoreFiles();
  if (orvImg_writeValidatedImage(img.data(), img.length(), format, nullptr) != ORVRET_SUCCESS) {
    orvLog_error("Error Writing Image to Flash");
    return UPGRADE_FAILED_A;
  }
  orvLog_notice("sending reboot message now!");
  OrvMsgHeader msg = EMPTY_MSG_HEADER;
  msg.type = ORV_MSG_REBOOT_SYSTEM;
  msg.src = orvMsg_getHandleEid(ctx->msgHandle);
  msg.dst = EID_PIVD;
  msg.flags.request = 1;
  OrvRet ret = orvMsg_sendAndGetReply(ctx->msgHandle, &msg);
  *rebooting = ret == ORVRET_SUCCESS;
  if (!*rebooting)
    orvLog_error("reboot request failed, ret=%d", ret);
  return UPGRADE_OK;
}

}  // namespace

void qudGetFirmware(QudContext *ctx)
{
  if (!retryWANConnection(ctx, QUD_ACTION_GET_FIRMWARE))
    return;
  {
    OrvLockGuard lock(QUD_LOCK_TIMEOUT_MS);
    qudLockUntilHeld(lock);
    azo_rutIpt_enableDisableHijack(TRUE, AZO_HIJACK_UPGRADE);
  }
  azoLed_setFirmwareUpgradeStart();

  orvLog_notice("Downloading new firmware");
  char url[1024];
  int n = snprintf(url, sizeof(url), "http://%s%s%s", ctx->info.downloadHost, ctx->info.firmwarePath, ctx->info.image);
  bool downloaded = false;
  if (n <= 0 || (size_t)n >= sizeof(url) || qudDownload(url, QUD_IMG_FILE, QUD_IMG_STAT_FILE) != 0) {
    orvLog_error("Firmware download FAILED !");
  } else {
    char stat[ORV_PATH_MAX], img[ORV_PATH_MAX];
    if (!orvRoot_path(QUD_IMG_STAT_FILE, stat, sizeof(stat)) || access(stat, R_OK) != 0) {
      orvLog_error("Firmware download FAILED !");
    } else if (!orvRoot_path(QUD_IMG_FILE, img, sizeof(img)) || access(img, R_OK) != 0) {
      orvLog_error("no firmware file available");
    } else {
      downloaded = true;
    }
  }

  if (!downloaded) {
    {
      OrvLockGuard lock(QUD_LOCK_TIMEOUT_MS);
      qudLockUntilHeld(lock);
      azoLed_restoreLEDState();
      azo_rutIpt_enableDisableHijack(FALSE, AZO_HIJACK_UPGRADE);
    }
    orvLog_notice("No firmware image available");
    postResult(ctx, QUD_RESULT_FIRMWARE_DOWNLOAD_FAILED);
    orvLog_notice("Going to SLEEP state");
    qudSleep(ctx, QUD_ACTION_GET_TTC, qudFailureSleepMs());
    return;
  }

  orvLog_notice("firmware file downloaded ok!");
  orvLog_notice("Firmware downloaded ok, doing upgrade..");
  bool rebooting = false;
  UpgradeResult r = upgrade(ctx, &rebooting);
  if (r == UPGRADE_ALREADY_INSTALLED) {
    {
      OrvLockGuard lock(QUD_LOCK_TIMEOUT_MS);
      qudLockUntilHeld(lock);
      azoLed_restoreLEDState();
      azo_rutIpt_enableDisableHijack(FALSE, AZO_HIJACK_UPGRADE);
    }
    // The offered name now stands for the running image, until the next start.
    qudReplaceString(&ctx->qud->FVCName, ctx->info.image);
    orvLog_notice("Firmware is already up to date, posting ok");
    postResult(ctx, QUD_RESULT_UPGRADE_COMPLETE);
    uint64_t d = qudLongSleepMs();
    qudSleep(ctx, QUD_ACTION_GET_TTC, d);
    orvLog_notice("Firmware already up to date, sleeping for %llu milliseconds", (unsigned long long)d);
    return;
  }
  if (r == UPGRADE_OK) {
    // The reboot ends this process; never run the download again meanwhile.
    for (int i = 0; rebooting && i < 600; i++)
      usleep(100 * 1000);
    orvLog_error("still running after the reboot request");
    qudSleep(ctx, QUD_ACTION_GET_TTC, qudFailureSleepMs());
    return;
  }
  orvLog_error("Upgrade failed, posting error code %d to server", QUD_RESULT_FIRMWARE_UPGRADE_FAILED);
  postResult(ctx, QUD_RESULT_FIRMWARE_UPGRADE_FAILED);
  qudCheckFvcName(ctx);
  {
    OrvLockGuard lock(QUD_LOCK_TIMEOUT_MS);
    qudLockUntilHeld(lock);
    if (r == UPGRADE_FAILED_B) {
      orvLog_error("Invalid Image ");
      azoLed_restoreLEDState();
    } else {
      azoLed_setFirmwareUpgradeFail();
    }
    azo_rutIpt_enableDisableHijack(FALSE, AZO_HIJACK_UPGRADE);
  }
  orvLog_notice("Going to SLEEP state");
  qudSleep(ctx, QUD_ACTION_GET_TTC, qudFailureSleepMs());
}
