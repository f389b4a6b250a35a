// The command table, and the identity commands: the factory record's fields, the device
// information, the Wi-Fi name and key, and reboot.
#include "factory.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Several words share one handler, so a change to a handler reaches each word that names it:
// GETUSR and GETADSLUSR both run get_ADSLUsername, PROTON and SERWRITEPROT both run
// soft_write_prot_cmd, and WL and WLDIRECT both run wl_direct. The handlers have one signature:
// request, its length, reply buffer, its capacity.
const OPERATIONS myops[] = {
    {"REVOKE", revoke_factorypermit, 0},
    {"REBOOT", force_reboot, 0},
    {"GETSWV", get_sw_version, 0},
    {"GETMNF", get_manf_version, 0},
    {"GETMDL", get_model, 0},
    {"SETMDL", set_model, 1},
    {"GETHWV", get_hardwareVersion, 0},
    {"SETHWV", set_hardwareVersion, 1},
    {"GETSERNUM", get_serialNumber, 0},
    {"SETSERNUM", set_serialNumber, 1},
    {"GETMAC", get_baseMac, 0},
    {"SETMAC", set_baseMac, 1},
    {"GETADSLUSR", get_ADSLUsername, 0},
    {"SETADSLUSR", set_ADSLUsername, 1},
    {"GETADSLPASS", get_ADSLPassword, 0},
    {"SETADSLPASS", set_ADSLPassword, 1},
    {"GETWIFISSID", get_ssId, 0},
    {"SETWIFISSID", configure_ssid, 1},
    {"GETWIFIPASS", get_wifiPassword, 0},
    {"SETWIFIPASS", configure_wpass, 1},
    {"GETWPSPIN", get_WPSPin, 0},
    {"SETWPSPIN", set_WPSPin, 1},
    {"SETBLD", set_buildString, 0},
    {"GETBLD", get_buildString, 0},
    {"SETUSR", set_ADSLUsername, 0},
    {"GETUSR", get_ADSLUsername, 0},
    {"SETPAS", set_ADSLPassword, 0},
    {"GETPAS", get_ADSLPassword, 0},
    {"THRTRA", run_throughput_txtest, 0},
    {"THRREC", run_throughput_rxtest, 0},
    {"THRGET", get_throughput_report, 0},
    {"TTCP", run_ttcp, 0},
    {"EPITTCP", run_epi_ttcp, 0},
    {"ADSLCTL", run_adslctl, 0},
    {"WLINFR", wl_infra, 0},
    {"WLAPMD", wl_ap, 0},
    {"WLANTX", wl_txant, 0},
    {"WLANRX", wl_antdiv, 0},
    {"WLCHAN", wl_channel, 0},
    {"WLCHSP", wl_chanspec, 0},
    {"WLRATE", wl_rate, 0},
    {"WLPOWR", wl_pwr_percent, 0},
    {"WLRONF", wl_radio, 0},
    {"WLBAND", wl_band, 0},
    {"WLCNTY", wl_country, 0},
    {"WLSTAT", wl_statistics, 0},
    {"WLWCMD", wl_write_command, 0},
    {"WLRCMD", wl_read_command, 0},
    {"WLDIRECT", wl_direct, 0},
    {"LEDONF", led_control, 0},
    {"LEDWLK", led_startwalk, 0},
    {"LEDHLT", led_stopwalk, 0},
    {"LEDALL", led_set_allon, 0},
    {"LEDNON", led_set_alloff, 0},
    {"SETLEDON", led_seton, 0},
    {"SETLEDOFF", led_setoff, 0},
    {"SETGPIO", gpio_control, 0},
    {"BTNGET", button_get, 0},
    {"SERWRITEPROT", soft_write_prot_cmd, 0},
    {"PROTON", soft_write_prot_cmd, 0},
    {"PROTOFF", soft_write_unprot_cmd, 0},
    {"SETADSLMODE", unimplemented, 0},
    {"GETADSLMODE", unimplemented, 0},
    {"SETADSLSPEED", unimplemented, 0},
    {"GETADSLSPEED", unimplemented, 0},
    {"SETADSLDOWN", unimplemented, 0},
    {"GETADSLDOWN", unimplemented, 0},
    {"GETRHWV", get_realhw_version, 0},
    {"RUNLINK", run_direct_link, 0},
    {"DELLINK", delete_direct_link, 0},
    {"WL", wl_direct, 0},
    {"READTHP", get_throughput_report, 0},
    {"ISBTNPRESS", button_get, 0},
    {"LEDBTNMODEON", led_startwalk, 0},
    {"LEDBTNMODEOFF", led_stopwalk, 0},
    {"SETALLLEDSON", led_set_allon, 0},
    {"SETALLLEDSOFF", led_set_alloff, 0},
};
// Derived from the array itself, so a row can be added or removed without touching a number.
const int myops_count = (int)(sizeof(myops) / sizeof(myops[0]));

// Splits the request in place: the commas after the first are overwritten with terminators and
// params points into request, so the parameters live only as long as that buffer. Returns how many
// were found, at most max. Empty parameters are skipped by strtok_r: "X,,5" yields the single
// parameter "5".
int factory_params(char *request, char **params, int max)
{
  char *p = strchr(request, ',');
  int n = 0;
  if (p == NULL)
    return 0;
  char *save = NULL;
  // The n < max test comes after the token is cut. With max 1, "X,a,b" stores "a", cuts "b", and
  // stops without storing it.
  for (char *tok = strtok_r(p + 1, ",", &save); tok != NULL && n < max; tok = strtok_r(NULL, ",", &save))
    params[n++] = tok;
  return n;
}

char *factory_param1(char *request, char *reply, int capacity)
{
  char *params[1];
  if (factory_params(request, params, 1) < 1) {
    orvLog_error("Command parameter not found");
    report_error(reply, capacity);
    return NULL;
  }
  return params[0];
}

// Decimal only. Parsing stops at the first character that is not a digit, so "12ab" gives 12, and
// text without digits gives 0 with a return of 0. Only a value out of range returns -1, with
// *value set to 0.
int factory_strtol(const char *text, long *value)
{
  // The target's long is 32 bits: what overflows there is refused here too.
  errno = 0;
  long long v = strtoll(text, NULL, 10);
  // errno had to be cleared first, since strtoll leaves it alone on success. ERANGE catches what
  // overflows even long long; the two comparisons catch the rest, such as 3000000000, which fits
  // long long but lies above INT32_MAX.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    *value = 0;
    return -1;
  }
  *value = (long)v;
  return 0;
}

// Reads the factory record; the caller's owner frees it.
static OrvRet get_orv_factoryinfo(OrvObject<FactoryObject> &obj, InstanceIdStack *iid)
{
  // Callers pass iid uninitialised and it is emptied here. After a successful get the same iid is
  // what a later store of the record needs.
  INIT_INSTANCE_ID_STACK(iid);
  OrvRet ret = obj.get(iid, 0);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("Could not get factory info object, ret=%d", ret);
  return ret;
}

// Replaces one string field of a record and stores the record.
static OrvRet set_orv_string(const InstanceIdStack *iid, const void *obj, char **field, const char *value)
{
  // The old string goes before the copy is made, so value must not point into the field being
  // replaced. If the copy fails, the field is left NULL in the caller's record and nothing is
  // stored.
  orvMem_free(*field);
  *field = orvMem_strdup(value);
  if (*field == NULL) {
    orvLog_error("Failed to allocate memory for ObjString");
    return ORVRET_RESOURCE_EXCEEDED;
  }
  // The whole record is stored, so the other fields go back as they were read.
  OrvRet ret = orvObj_set(obj, iid);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("Could not set string info object, ret=%d", ret);
  return ret;
}

// A pointer to a char * member of the factory record. It lets one getter and one setter serve all
// the string fields: the command wrappers below name the member, and obj.get()->*field picks it
// out of the record just read.
typedef char *FactoryObject::*FactoryField;

// Body of the GET commands on the factory record. It returns 0 on a failed read as well: the
// failure is told through the error text in reply, not through the return value.
static int get_factory_field(char *request, int len, char *reply, int capacity, FactoryField field)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  OrvObject<FactoryObject> obj;
  InstanceIdStack iid;
  if (get_orv_factoryinfo(obj, &iid) != ORVRET_SUCCESS) {
    orvLog_error("Failed to get Factory Info ORV object");
    report_error(reply, capacity);
    return 0;
  }
  // A field that holds no string at all reads as an empty value.
  report_string(reply, capacity, obj.get()->*field);
  return 0;
}

// Same steps as get_factory_field on the device information record. A member pointer belongs to
// one record type, so the two cannot share a FactoryField parameter.
static int get_device_info(char *request, int len, char *reply, int capacity, char *IGDDeviceInfoObject::*field)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  OrvObject<IGDDeviceInfoObject> obj;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvRet ret = obj.get(iid, 0);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Could not get device info object, ret=%d", ret);
    report_error(reply, capacity);
    return 0;
  }
  report_string(reply, capacity, obj.get()->*field);
  return 0;
}

// The value of a SET request, in place: CR and LF cut, the text after the first comma.
static const char *set_value(char *request, int len)
{
  // Runs up to and including request[len], so the buffer must hold len + 1 bytes. Each CR and LF
  // is replaced, not just the first, and len itself is not shortened.
  for (int i = 0; i <= len; i++)
    if (request[i] == '\r' || request[i] == '\n')
      request[i] = '\0';
  // In "SETMDL,AB" (len 9) the comma is at 6, so p is 7 and the value is "AB". "SETMDL," (len 7)
  // also gives p = 7, which is not below len, and is refused. "SETMDL,\r\n" (len 9) passes, with
  // an empty value, because len still counts the line ending.
  int p = find_marker(request, len) + 1;
  if (p > len || p >= len) {
    orvLog_error("Command parameter not found");
    return NULL;
  }
  return request + p;
}

// The SET steps on one factory field, with the value already found.
static void store_factory_field(const char *value, char *reply, int capacity, FactoryField field)
{
  // Checked before the record is read, so a refused value changes nothing. A length of exactly
  // FACTORY_STRING_MAX is accepted.
  if (strlen(value) > FACTORY_STRING_MAX) {
    orvLog_error("Command parameter exceeding serialization string length");
    report_error(reply, capacity);
    return;
  }
  {
    // The record object belongs to this inner block and is gone before the save to flash starts.
    OrvObject<FactoryObject> obj;
    InstanceIdStack iid;
    if (get_orv_factoryinfo(obj, &iid) != ORVRET_SUCCESS) {
      orvLog_error("Failed to get Factory Info ORV object");
      report_error(reply, capacity);
      return;
    }
    // The address of the member inside the record is passed, so the new string takes the old one's
    // place there and belongs to the record from then on.
    if (set_orv_string(&iid, obj.get(), &(obj.get()->*field), value) != ORVRET_SUCCESS) {
      orvLog_error("Failed to set ORV string");
      report_error(reply, capacity);
      return;
    }
    // Provisional: if the save below fails, this answer is overwritten by the error. The stored
    // record already has the new value by then, and that is not rolled back.
    report_ok(reply, capacity);
  }
  OrvRet ret = orvMgm_saveConfigToFlash();
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvMgm_saveConfigToFlash failed: %d", ret);
    report_error(reply, capacity);
  }
}

// Body of the SET commands. The value is not copied out: it points into request, which set_value
// has cut in place, so request must stay untouched until the store is done.
static int set_factory_field(char *request, int len, char *reply, int capacity, FactoryField field)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  const char *value = set_value(request, len);
  if (value == NULL) {
    report_error(reply, capacity);
    return 0;
  }
  store_factory_field(value, reply, capacity, field);
  return 0;
}

int get_sw_version(char *r, int l, char *o, int c)
{
  return get_device_info(r, l, o, c, &IGDDeviceInfoObject::softwareVersion);
}
int get_manf_version(char *r, int l, char *o, int c)
{
  return get_device_info(r, l, o, c, &IGDDeviceInfoObject::manufacturer);
}
int get_realhw_version(char *r, int l, char *o, int c)
{
  return get_device_info(r, l, o, c, &IGDDeviceInfoObject::hardwareVersion);
}

// The record's string fields, each with its GET and SET handler (the Wi-Fi name and key are
// set by configure_ssid and configure_wpass, which write the radio's copy too).
#define FACTORY_FIELD_GET(name) \
  int get_##name(char *r, int l, char *o, int c) { return get_factory_field(r, l, o, c, &FactoryObject::name); }
#define FACTORY_FIELD(name) \
  FACTORY_FIELD_GET(name)   \
  int set_##name(char *r, int l, char *o, int c) { return set_factory_field(r, l, o, c, &FactoryObject::name); }
FACTORY_FIELD(model)
FACTORY_FIELD(hardwareVersion)
FACTORY_FIELD(serialNumber)
FACTORY_FIELD(baseMac)
FACTORY_FIELD(ADSLUsername)
FACTORY_FIELD(ADSLPassword)
FACTORY_FIELD_GET(ssId)
FACTORY_FIELD_GET(wifiPassword)
FACTORY_FIELD(WPSPin)
FACTORY_FIELD(buildString)

// The Wi-Fi parameter: after the first comma, up to the first CR or LF, any length.
static char *wifi_param(char *request, int len)
{
  int p = find_marker(request, len) + 1;
  if (p >= len)
    return NULL;
  char *value = request + p;
  // strcspn gives the index of the first CR or LF, or the string's length when there is none, in
  // which case the terminator is just written over itself. For "home\r\n" the index is 4 and the
  // value becomes "home".
  value[strcspn(value, "\r\n")] = '\0';
  return value;
}

// The Wi-Fi value of a request, with the request kept whole in copy for the factory step, which
// cuts it again by its own rules; NULL (logged and reported) when there is none.
static const char *wifi_value(char *request, int len, char *copy, char *reply, int capacity)
{
  memcpy(copy, request, (size_t)len + 1);
  const char *value = wifi_param(request, len);
  if (value == NULL) {
    orvLog_error("Command parameter not found");
    report_error(reply, capacity);
  }
  return value;
}

// The first WLAN's instance into iid, its name logged; false (failText logged, the error
// reported) when there is none.
static bool first_wlan(InstanceIdStack *iid, const char *failText, char *reply, int capacity)
{
  OrvObject<LanWlanObject> wlan;
  if (wlan.getNext(iid) != ORVRET_SUCCESS) {
    orvLog_error("%s", failText);
    report_error(reply, capacity);
    return false;
  }
  orvLog_debug("Have WLAN Device (%s)", wlan->SSID ? wlan->SSID : "");
  return true;
}

int configure_ssid(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char copy[FACTORY_REQUEST_SIZE];
  const char *value = wifi_value(request, len, copy, reply, capacity);
  if (value == NULL)
    return 0;
  {
    InstanceIdStack wlanIid = EMPTY_INSTANCE_ID_STACK;
    if (!first_wlan(&wlanIid, "Cannot get WLAN parameter error", reply, capacity))
      return 0;
    OrvObject<WlVirtIntfCfgObject> vif;
    InstanceIdStack vifIid = EMPTY_INSTANCE_ID_STACK;
    if (vif.getNextInSubTree(wlanIid, &vifIid) != ORVRET_SUCCESS) {
      report_error(reply, capacity);
      return 0;
    }
    orvLog_debug("Found Virtual Intf Config with (%s)", vif->wlSsid ? vif->wlSsid : "");
    if (set_orv_string(&vifIid, vif.get(), &vif->wlSsid, value) != ORVRET_SUCCESS) {
      orvLog_error("set_orv_string failed");
      report_error(reply, capacity);
      return 0;
    }
  }
  return set_factory_field(copy, len, reply, capacity, &FactoryObject::ssId);
}

int configure_wpass(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char copy[FACTORY_REQUEST_SIZE];
  const char *value = wifi_value(request, len, copy, reply, capacity);
  if (value == NULL)
    return 0;
  int done = 0;
  {
    InstanceIdStack wlanIid = EMPTY_INSTANCE_ID_STACK;
    if (!first_wlan(&wlanIid, "Cannot get WLAN or parameter error", reply, capacity))
      return 0;
    OrvInstanceWalk<WlVirtIntfCfgObject> walk(wlanIid);
    bool failed = false;
    for (auto &vif : walk) {
      orvLog_debug("Found Virtual Intf Config (%s)", vif->wlSsid ? vif->wlSsid : "");
      if (set_orv_string(&vif.iidStack, vif.obj.get(), &vif->wlWpaPsk, value) != ORVRET_SUCCESS) {
        orvLog_error("set_orv_string failed");
        failed = true;
        break;
      }
      done++;
    }
    if (!failed)
      orvLog_debug("Failed to get MDMOID_WL_VIRT_INTF_CFG object");
  }
  if (done == 0) {
    report_error(reply, capacity);
    return 0;
  }
  return set_factory_field(copy, len, reply, capacity, &FactoryObject::wifiPassword);
}

int force_reboot(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  report_ok(reply, capacity);
  // The framework stops the service before the request returns: the station is told first.
  if (factory_app_socket > 0) {
    // The result is dropped on purpose: the reboot goes ahead whether or not the station could be
    // told.
    ssize_t w = write(factory_app_socket, reply, strlen(reply));
    (void)w;
    // Emptied once it has been written, so the caller is not left with the same answer. Without a
    // socket the text stays in reply for the caller.
    reply[0] = '\0';
  }
  orvUtil_sendRequestRebootMsg(msgHandle);
  return 0;
}

// Stands behind the ADSL mode, speed and down words, which are thus in the table but get an error
// for an answer.
int unimplemented(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  orvLog_error("Request for unimplemented command");
  report_error(reply, capacity);
  return 0;
}
