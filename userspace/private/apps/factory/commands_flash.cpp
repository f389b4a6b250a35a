// The factory permit and the serialisation data's protection: the two checks on the permit
// field, the flash's soft write protection through the board device, and the commands that
// end factory mode or switch the protection.
#include "factory.h"

#include "azo/azo_selfheal.h"
#include "qvnboard.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

// Compares the first characters of factoryPermit with a marker; -1 when the record cannot be
// read, -2 when the lock was not had in time.
static int permit_is(const char *marker)
{
  // The dispatcher asks with the command's lock still held: it is joined, not taken again.
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, FACTORY_LOCK_TIMEOUT_MS);
  if (lock.ret() == ORVRET_TIMED_OUT) {
    orvLog_error("Failed to take the data-model lock, ret=%d", lock.ret());
    return -2;
  }
  OrvObject<FactoryObject> obj;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvRet ret = lock ? obj.get(iid, 0) : lock.ret();
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Could not get factory object, ret=%d", ret);
    return -1;
  }
  return orvUtl_strncmp(obj->factoryPermit, marker, FACTORY_PERMIT_MARKER_LEN) == 0 ? 1 : 0;
}

// A record that cannot be read counts as no permit and as protected data.
static FactoryGate gate(const char *marker)
{
  int is = permit_is(marker);
  return is == -2 ? FACTORY_GATE_LOCK_BUSY : is == 0 ? FACTORY_GATE_YES : FACTORY_GATE_NO;
}

FactoryGate factory_permit_gate(void) { return gate(FACTORY_PERMIT_REVOKED); }
FactoryGate factory_writable_gate(void) { return gate(FACTORY_PERMIT_WRITE_PROTECTED); }

UBOOL8 check_factorypermit(void) { return factory_permit_gate() == FACTORY_GATE_YES ? TRUE : FALSE; }

UBOOL8 check_write_protect(void) { return factory_writable_gate() == FACTORY_GATE_YES ? TRUE : FALSE; }

// Opens the board device for a single request and passes the action on. Returns 0, or -1 when the
// open or the request failed.
static int soft_protection(int action)
{
  int fd = board_open(BOARD_DEVICE_NAME, O_RDWR);
  if (fd < 0) {
    orvLog_error("Failed to open device \"/dev/qvnboard\", error: %s", strerror(errno));
    return -1;
  }
  BOARD_IOCTL_PARMS parms;
  memset(&parms, 0, sizeof(parms));
  parms.action = action;
  parms.result = -1;
  int ret = board_ioctl(fd, BOARD_IOCTL_FLASH_WRITE, &parms);
  int result = 0;
  if (ret < 0) {
    orvLog_error("IOCTL for FLASH_WRITE failed with error:%d", ret);
    result = -1;
  }
  // A failed close is only logged: the request has been carried out or refused by then, and result
  // already says which.
  if (board_close(fd) < 0)
    orvLog_error("Failed to close \"/dev/qvnboard\", error: %s", strerror(errno));
  return result;
}

int soft_write_prot(void) { return soft_protection(SOFT_WRITE_PROT); }
int soft_write_unprot(void) { return soft_protection(SOFT_UNPROT); }

// 0 when no field still holds its factory-default placeholder.
static int validate_serialisation_data(void)
{
  OrvObject<FactoryObject> obj;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvRet ret = obj.get(iid, 0);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Could not get factory info object, ret=%d", ret);
    orvLog_error("Failed to get Factory Info ORV object");
    return -1;
  }
  const struct {
    const char *value, *placeholder;
  } fields[] = {
      {obj->model, FACTORY_PLACEHOLDER_TEXT},          {obj->hardwareVersion, FACTORY_PLACEHOLDER_TEXT},
      {obj->serialNumber, FACTORY_PLACEHOLDER_SERIAL}, {obj->baseMac, FACTORY_PLACEHOLDER_MAC},
      {obj->ADSLUsername, FACTORY_PLACEHOLDER_TEXT},   {obj->ADSLPassword, FACTORY_PLACEHOLDER_TEXT},
      {obj->ssId, FACTORY_PLACEHOLDER_TEXT},           {obj->wifiPassword, FACTORY_PLACEHOLDER_TEXT},
      {obj->WPSPin, FACTORY_PLACEHOLDER_WPSPIN},
  };
  for (const auto &f : fields) {
    if (orvUtl_strcmp(f.value, f.placeholder) == 0) {
      orvLog_error("Validation of serialization data failed");
      return -1;
    }
  }
  return 0;
}

// With its first connection unset, the self-heal monitor decides it afresh at its next start.
static void clear_selfheal(void)
{
  // Returns nothing: a failure is logged and the revocation goes on without it.
  OrvObject<AzoSelfHealObject> obj;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvRet ret = obj.get(iid, 0);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvObj_get failed: %d", ret);
    return;
  }
  obj->firstConnection = SELFHEAL_FIRST_CONNECTION_NOT_SET;
  obj->connectionType = SELFHEAL_CONNECTION_TYPE_UNKNOWN;
  ret = obj.set(iid);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvObj_set failed: %d", ret);
    return;
  }
  // Saved on its own here, before the permit is changed and saved by the caller.
  ret = orvMgm_saveConfigToFlash();
  if (ret != ORVRET_SUCCESS)
    orvLog_error("orvMgm_saveConfigToFlash failed: %d", ret);
}

// Ends factory mode in a fixed order: check that no placeholder is left, reset the self-heal
// record, store the revoked marker, save to flash. A failed check returns before anything is
// changed.
int revoke_factorypermit(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  if (validate_serialisation_data() != 0) {
    orvLog_error("Serialisation data still contains some default values so cannot revoke factory premit");
    report_error(reply, capacity);
    return 0;
  }
  orvLog_debug("Revoking factory mode");
  {
    OrvObject<FactoryObject> obj;
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    OrvRet ret = obj.get(iid, 0);
    if (ret != ORVRET_SUCCESS) {
      orvLog_error("Could not get device info object, ret=%d", ret);
      report_error(reply, capacity);
      return 0;
    }
    // Comes before the marker is stored, so if a later step fails the self-heal record has already
    // been reset.
    clear_selfheal();
    // Copied before the old marker is freed: when memory runs out, the record keeps the permit it
    // had.
    char *marker = orvMem_strdup(FACTORY_PERMIT_REVOKED);
    if (marker == NULL) {
      orvLog_error("Failed to allocate memory for ObjString");
      report_error(reply, capacity);
      return 0;
    }
    orvMem_free(obj->factoryPermit);
    obj->factoryPermit = marker;
    ret = obj.set(iid);
    if (ret != ORVRET_SUCCESS) {
      orvLog_error("Could not set permit in device info object, ret=%d", ret);
      report_error(reply, capacity);
      return 0;
    }
    // Holds only if the save below succeeds as well; otherwise the error replaces it.
    report_ok(reply, capacity);
  }
  OrvRet ret = orvMgm_saveConfigToFlash();
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvMgm_saveConfigToFlash failed: %d", ret);
    report_error(reply, capacity);
  }
  return 0;
}

// Switches the flash protection through the board device only. The permit field that
// check_write_protect reads is not changed here.
int soft_write_prot_cmd(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  if (soft_write_prot() != 0)
    report_error(reply, capacity);
  else
    report_ok(reply, capacity);
  return 0;
}

int soft_write_unprot_cmd(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  if (soft_write_unprot() != 0)
    report_error(reply, capacity);
  else
    report_ok(reply, capacity);
  return 0;
}
