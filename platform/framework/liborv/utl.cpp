// Small utilities: NULL-tolerant string compares, log-setting texts, MAC text.
#include "orv_msg.h"
#include "orv_utl.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

extern "C" {

// Provides string compares and copies that take null as an empty string, conversions between log
// settings or MAC addresses and their text, and a reboot request. The conversions keep no state.
// Unknown log texts fall back to the defaults, while a malformed MAC address is reported as an
// error.
SINT32 orvUtl_strcmp(const char *s1, const char *s2) { return strcmp(s1 ? s1 : "", s2 ? s2 : ""); }
SINT32 orvUtl_strcasecmp(const char *s1, const char *s2) { return strcasecmp(s1 ? s1 : "", s2 ? s2 : ""); }
SINT32 orvUtl_strncmp(const char *s1, const char *s2, SINT32 n)
{
  // A length of zero or less compares as equal; a negative one would become huge as a size_t.
  return n <= 0 ? 0 : strncmp(s1 ? s1 : "", s2 ? s2 : "", (size_t)n);
}

char *orvUtl_strncpy(char *dest, const char *src, SINT32 dlen)
{
  if (dest == nullptr || dlen <= 0)
    return dest;
  // Unlike strncpy this terminates the copy even when it cuts it, and does not pad the rest.
  snprintf(dest, (size_t)dlen, "%s", src ? src : "");
  return dest;
}

OrvLogLevel orvUtl_logLevelStringToEnum(const char *logLevel)
{
  if (logLevel && strcasecmp(logLevel, "Error") == 0)
    return LOG_LEVEL_ERR;
  if (logLevel && strcasecmp(logLevel, "Notice") == 0)
    return LOG_LEVEL_NOTICE;
  if (logLevel && strcasecmp(logLevel, "Debug") == 0)
    return LOG_LEVEL_DEBUG;
  return DEFAULT_LOG_LEVEL;
}

OrvLogDestination orvUtl_logDestinationStringToEnum(const char *logDest)
{
  if (logDest && strcasecmp(logDest, "Standard Error") == 0)
    return LOG_DEST_STDERR;
  if (logDest && strcasecmp(logDest, "Syslog") == 0)
    return LOG_DEST_SYSLOG;
  if (logDest && strcasecmp(logDest, "Telnet") == 0)
    return LOG_DEST_TELNET;
  return DEFAULT_LOG_DESTINATION;
}

const char *orvUtl_logLevelEnumToString(OrvLogLevel level)
{
  switch (level) {
  case LOG_LEVEL_ERR: return "Error";
  case LOG_LEVEL_NOTICE: return "Notice";
  case LOG_LEVEL_DEBUG: return "Debug";
  }
  // Reached only by a value outside the cases above, such as a number cast to the enum.
  return "Error";
}

const char *orvUtl_logDestinationEnumToString(OrvLogDestination dest)
{
  switch (dest) {
  case LOG_DEST_STDERR: return "Standard Error";
  case LOG_DEST_SYSLOG: return "Syslog";
  case LOG_DEST_TELNET: return "Telnet";
  }
  return "Standard Error";
}

OrvRet orvUtl_macStrToNum(const char *macStr, UINT8 *macNum)
{
  unsigned int b[MAC_ADDR_LEN];
  char tail;
  // The extra %c catches trailing text: 00:1a:2b:3c:4d:5e converts six items, but with an x behind
  // it seven, which is refused. macNum stays untouched on failure.
  if (macStr == nullptr || macNum == nullptr ||
      sscanf(macStr, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return ORVRET_INVALID_ARGUMENTS;
  for (int i = 0; i < MAC_ADDR_LEN; i++)
    macNum[i] = (UINT8)b[i];
  return ORVRET_SUCCESS;
}

OrvRet orvUtl_macNumToStr(const UINT8 *macNum, char *macStr)
{
  if (macNum == nullptr || macStr == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  // macStr must have room for MAC_STR_LEN + 1 bytes, the terminator included.
  snprintf(macStr, MAC_STR_LEN + 1, "%02x:%02x:%02x:%02x:%02x:%02x", macNum[0], macNum[1], macNum[2], macNum[3],
           macNum[4], macNum[5]);
  return ORVRET_SUCCESS;
}

OrvRet orvUtil_sendRequestRebootMsg(void *msgHandle)
{
  OrvMsgHeader msg = EMPTY_MSG_HEADER;
  msg.type = ORV_MSG_REBOOT_SYSTEM;
  msg.src = orvMsg_getHandleEid(msgHandle);
  msg.dst = EID_PIVD;
  msg.flags.request = 1;
  // The result is that of the exchange with EID_PIVD.
  return orvMsg_sendAndGetReply(msgHandle, &msg);
}

}  // extern "C"
