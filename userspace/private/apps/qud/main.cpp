// qud start-up: the framework, the three event registrations, the objects it reads once,
// then the main loop.
#include "qud.h"
#include "orv_img.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef QUD_BUILTIN_IMAGE_NAME
// Last choice for the running image name, used when neither the settings file nor the flash gives
// one. The build may define its own.
#define QUD_BUILTIN_IMAGE_NAME "AZO-GW-16_1.0.0.img"
#endif
#ifndef QUD_FIRMWARE_DOMAIN
#define QUD_FIRMWARE_DOMAIN "firmware.azo.example"
#endif

namespace {

// Reads QudObject into the context; -1 when it cannot be had.
int loadQudObject(QudContext *ctx)
{
  OrvLockGuard lock(QUD_LOCK_TIMEOUT_MS);
  qudLockUntilHeld(lock);
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvRet ret = ctx->qud.get(iid, 0);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("FATAL - Could not get factory info object, ret=%d", ret);
    return -1;
  }
  orvLog_notice("Daily check counter value is %d and Qud FVC Name=%s \n", (int)ctx->qud->dailyChecksCount,
                ctx->qud->FVCName ? ctx->qud->FVCName : "");
  qudCheckFvcName(ctx);
  return 0;
}

// A missing string in the data model becomes an empty one, so the context fields can be used
// without null checks.
void copyField(char *dst, size_t size, const char *src) { orvUtl_strncpy(dst, src ? src : "", (SINT32)size); }

void loadIdentity(QudContext *ctx)
{
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  {
    OrvLockGuard lock(QUD_LOCK_TIMEOUT_MS);
    qudLockUntilHeld(lock);
    OrvObject<FactoryObject> factory;
    OrvRet ret = factory.get(iid, 0);
    if (ret != ORVRET_SUCCESS) {
      orvLog_error("FATAL - Could not get factory info object, ret=%d", ret);
      exit(1);
    }
    copyField(ctx->baseMacAddress, sizeof(ctx->baseMacAddress), factory->baseMac);
    copyField(ctx->serialNumber, sizeof(ctx->serialNumber), factory->serialNumber);
  }
  OrvLockGuard lock(QUD_LOCK_TIMEOUT_MS);
  qudLockUntilHeld(lock);
  OrvObject<IGDDeviceInfoObject> info;
  OrvRet ret = info.get(iid, 0);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("FATAL - Could not get device info object, ret=%d", ret);
    exit(1);
  }
  copyField(ctx->modelBuf, sizeof(ctx->modelBuf), info->modelName);
  snprintf(ctx->modelName, sizeof(ctx->modelName), "%.95s%s", ctx->modelBuf,
           azo_getRouterModel() == 2 ? "-ROI" : "-16");
  orvLog_error("Model Name ===[%s]", ctx->modelName);
  copyField(ctx->firmwareVersion, sizeof(ctx->firmwareVersion), info->softwareVersion);
}

}  // namespace

int main(void)
{
  static QudContext ctx;
  orvLog_init(EID_QUD);
  orvLog_setLevel(LOG_LEVEL_NOTICE);
  qudSeamsInit();
  // The running build: the image the flash holds, once one was written; the setting wins.
  char running[256];
  // builtin may point into running, so that buffer has to live until the setting has been read.
  const char *builtin = orvImg_getRunningImageName(running, sizeof(running)) ? running : QUD_BUILTIN_IMAGE_NAME;
  qudReadSetting(QUD_IMAGE_NAME_FILE, builtin, ctx.builtinImageName, sizeof(ctx.builtinImageName));
  qudReadSetting(QUD_DOMAIN_FILE, QUD_FIRMWARE_DOMAIN, ctx.firmwareDomain, sizeof(ctx.firmwareDomain));

  // The order matters: orvMsg_init() fills in the handle that orvMdm_init() is given, and the
  // objects are read only after the data model is attached.
  OrvRet ret = orvMsg_init(EID_QUD, &ctx.msgHandle);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvMsg_init failed, ret=%d", ret);
    return -1;
  }
  qudRegisterEvents(&ctx);
  SINT32 shmId = 0;
  ret = orvMdm_init(EID_QUD, ctx.msgHandle, &shmId);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvMdm_init failed, ret=%d", ret);
    return ret;
  }
  if (loadQudObject(&ctx) != 0)
    return -1;
  loadIdentity(&ctx);
  // The entry action measures its 90 second limit from this moment.
  ctx.sleepStartMs = qudNowMs();
  // Does not return; the process ends through the exit action.
  qudMainLoop(&ctx);
}
