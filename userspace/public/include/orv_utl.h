/* Small utilities. */
#ifndef ORV_UTL_H
#define ORV_UTL_H

#include "orv_log.h"
#include "orv_ret.h"
#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* strcmp that treats NULL as the empty string. */
SINT32 orvUtl_strcmp(const char *s1, const char *s2);
SINT32 orvUtl_strcasecmp(const char *s1, const char *s2);
SINT32 orvUtl_strncmp(const char *s1, const char *s2, SINT32 n);
/* Copies at most dlen-1 bytes of src into dest and terminates it. */
char *orvUtl_strncpy(char *dest, const char *src, SINT32 dlen);
/* "Error", "Notice", "Debug" (any case) to the level; anything else gives the default. */
OrvLogLevel orvUtl_logLevelStringToEnum(const char *logLevel);
/* "Standard Error", "Syslog", "Telnet" (any case) to the destination; anything else gives the default. */
OrvLogDestination orvUtl_logDestinationStringToEnum(const char *logDest);
const char *orvUtl_logLevelEnumToString(OrvLogLevel level);
const char *orvUtl_logDestinationEnumToString(OrvLogDestination dest);
OrvRet orvUtl_macStrToNum(const char *macStr, UINT8 *macNum);
OrvRet orvUtl_macNumToStr(const UINT8 *macNum, char *macStr);

/* Asks pivd to reboot: every application restarts on the saved configuration. */
OrvRet orvUtil_sendRequestRebootMsg(void *msgHandle);

#ifdef __cplusplus
}
#endif
#endif
