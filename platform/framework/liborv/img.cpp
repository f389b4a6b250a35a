// Firmware image calls: validation against the installed public key and the device's model,
// and the write to the flash stand-in.
#include "img_format.h"
#include "orv_dal.h"
#include "orv_img.h"
#include "orv_log.h"
#include "orv_root.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

// The device's own model, from the data model (the lock is taken unless the caller holds it).
// A lock that another client holds a while is waited for: a busy data model does not make an
// image invalid.
bool deviceModel(char *out, size_t size)
{
  bool mine = !orvLck_isHeldByMe();
  if (mine) {
    OrvRet r;
    while ((r = orvLck_acquireLockWithTimeoutTraced(__FUNCTION__, 5000)) == ORVRET_TIMED_OUT) {
    }
    if (r != ORVRET_SUCCESS)
      return false;
  }
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  IGDDeviceInfoObject *info = nullptr;
  bool ok = orvObj_get(MDMOID_IGD_DEVICE_INFO, &iid, 0, (void **)&info) == ORVRET_SUCCESS && info->modelName;
  if (ok)
    snprintf(out, size, "%s", info->modelName);
  orvObj_free((void **)&info);
  if (mine)
    orvLck_releaseLockTraced(__FUNCTION__);
  return ok;
}

}  // namespace

extern "C" {

UINT32 orvImg_validateImage(const char *imageBuf, UINT32 imageLen, void *msgHandle)
{
  (void)msgHandle;
  const uint8_t *buf = (const uint8_t *)imageBuf;
  ImgHeader hdr;
  ImgVerdict v = imgParseHeader(buf, imageBuf ? imageLen : 0, &hdr);
  if (v == IMG_OK) {
    char path[ORV_PATH_MAX];
    uint8_t key[IMG_PUBLIC_KEY_LEN];
    char model[IMG_MODEL_LEN + 1];
    if (!orvRoot_path(ORV_IMG_PUBLIC_KEY_FILE, path, sizeof(path)) || !imgReadKeyFile(path, key, sizeof(key))) {
      orvLog_error("no image signing key at %s", ORV_IMG_PUBLIC_KEY_FILE);
      return 0;
    }
    if (!deviceModel(model, sizeof(model))) {
      orvLog_error("cannot read the device model");
      return 0;
    }
    v = imgVerify(buf, imageLen, key, model, &hdr);
  }
  if (v != IMG_OK) {
    orvLog_error("image refused: %s", imgVerdictText(v));
    return 0;
  }
  orvLog_notice("image %s version %s for %s: signature good", hdr.name, hdr.version, hdr.model);
  return IMG_FORMAT_SIGNED;
}

UBOOL8 orvImg_isPartialAzoImage(const char *imageBuf, UINT32 imageLen)
{
  ImgHeader hdr;
  return imgParseHeader((const uint8_t *)imageBuf, imageBuf ? imageLen : 0, &hdr) == IMG_OK &&
         hdr.kind == IMG_KIND_PARTIAL;
}

OrvRet orvImg_writeValidatedImage(char *imageBuf, UINT32 imageLen, UINT32 format, void *msgHandle)
{
  (void)msgHandle;
  // Only what validation accepted: the shape is checked again, the signature was.
  if (format != IMG_FORMAT_SIGNED || imageBuf == nullptr ||
      imgParseHeader((const uint8_t *)imageBuf, imageLen, nullptr) != IMG_OK)
    return ORVRET_INVALID_ARGUMENTS;
  char dir[ORV_PATH_MAX];
  if (!orvRoot_path(ORV_IMG_FLASH_DIR, dir, sizeof(dir)))
    return ORVRET_INVALID_FILENAME;
  if (!imgFlashWrite(dir, (const uint8_t *)imageBuf, imageLen)) {
    orvLog_error("writing the image to %s failed", ORV_IMG_FLASH_DIR);
    return ORVRET_INTERNAL_ERROR;
  }
  orvLog_notice("image written to %s/%s", ORV_IMG_FLASH_DIR, IMG_SLOT_ACTIVE);
  return ORVRET_SUCCESS;
}

int orvImg_getRunningImageName(char *buf, unsigned int size)
{
  if (buf == nullptr || size == 0)
    return 0;
  buf[0] = '\0';
  char path[ORV_PATH_MAX];
  char rel[128];
  snprintf(rel, sizeof(rel), "%s/%s", ORV_IMG_FLASH_DIR, IMG_SLOT_ACTIVE);
  if (!orvRoot_path(rel, path, sizeof(path)))
    return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  // The header and the file's length are enough to read the name: no need to map the payload.
  uint8_t head[IMG_HEADER_LEN];
  off_t len = lseek(fd, 0, SEEK_END);
  bool ok = len > 0 && pread(fd, head, sizeof(head), 0) == (ssize_t)sizeof(head);
  close(fd);
  if (!ok)
    return 0;
  ImgHeader hdr;
  if (imgParseHeaderOnly(head, (uint64_t)len, &hdr) != IMG_OK)
    return 0;
  snprintf(buf, size, "%s", hdr.name);
  return 1;
}

}  // extern "C"
