// QudObject: read once, kept in memory, written back and saved after each change.
#include "qud.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void qudLockUntilHeld(OrvLockGuard &lock)
{
  while (!lock) {
    // The bus is gone: no later try can succeed.
    if (lock.ret() == ORVRET_DISCONNECTED) {
      orvLog_error("lost the framework, exiting");
      exit(1);
    }
    if (lock.ret() != ORVRET_TIMED_OUT)
      usleep(100 * 1000);
    lock.acquire(QUD_LOCK_TIMEOUT_MS);
  }
}

void qudReplaceString(char **field, const char *value)
{
  orvMem_free(*field);
  *field = orvMem_strdup(value ? value : "");
}

OrvRet qudSaveObject(QudContext *ctx)
{
  OrvLockGuard lock(QUD_LOCK_TIMEOUT_MS);
  qudLockUntilHeld(lock);
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvRet ret = ctx->qud.set(iid);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("could not set QudObject, ret=%d", ret);
    return ret;
  }
  ret = orvMgm_saveConfigToFlash();
  if (ret != ORVRET_SUCCESS)
    orvLog_error("could not save the configuration, ret=%d", ret);
  return ret;
}

// The name of the running image: the built-in one whenever the object holds another.
void qudCheckFvcName(QudContext *ctx)
{
  const char *name = ctx->qud->FVCName;
  if (name == nullptr || strcmp(name, "default") == 0 || strcmp(name, ctx->builtinImageName) != 0) {
    orvLog_notice("Version is Default set it to [%s]", ctx->builtinImageName);
    qudReplaceString(&ctx->qud->FVCName, ctx->builtinImageName);
  }
}
