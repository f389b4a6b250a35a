/* Framework logging. A line is "<program>:<level>:<function>:<line>:<text>". */
#ifndef ORV_LOG_H
#define ORV_LOG_H

#include "orv_eid.h"
#include "orv_ret.h"
#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  LOG_LEVEL_ERR = 3,
  LOG_LEVEL_NOTICE = 5,
  LOG_LEVEL_DEBUG = 7,
} OrvLogLevel;

typedef enum {
  LOG_DEST_STDERR = 1,
  LOG_DEST_SYSLOG = 2,
  LOG_DEST_TELNET = 3, /* the console of a remote session: a file under the root here */
} OrvLogDestination;

#define DEFAULT_LOG_LEVEL LOG_LEVEL_ERR
#define DEFAULT_LOG_DESTINATION LOG_DEST_STDERR
/* File used by LOG_DEST_TELNET (rooted like every path). */
#define ORV_LOG_FILE "/var/log/orv.log"

void orvLog_init(OrvEntityId eid);
void orvLog_initWithName(OrvEntityId eid, const char *name);
void orvLog_cleanup(void);
void orvLog_setLevel(OrvLogLevel level);
OrvLogLevel orvLog_getLevel(void);
/* The level a daemon's -v option names: 0 error, 1 notice, any other number debug. */
OrvLogLevel orvLog_levelFromVerbosity(int verbosity);
OrvRet orvLog_setDestination(OrvLogDestination dest);
OrvLogDestination orvLog_getDestination(void);

/* Repeated lines: a call site (function and line) logs at most burst lines per interval; the
 * rest are counted and reported in one line "suppressed N repeated lines" from that site once
 * its interval is over. burst 0 turns the limit off. Default: 50 lines per 5000 ms. */
#define ORV_LOG_DEFAULT_BURST 50
#define ORV_LOG_DEFAULT_INTERVAL_MS 5000
void orvLog_setRateLimit(UINT32 burst, UINT32 intervalMs);

void log_log(OrvLogLevel level, const char *func, int lineNum, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define orvLog_error(args...) log_log(LOG_LEVEL_ERR, __FUNCTION__, __LINE__, args)
#define orvLog_notice(args...) log_log(LOG_LEVEL_NOTICE, __FUNCTION__, __LINE__, args)
#define orvLog_debug(args...) log_log(LOG_LEVEL_DEBUG, __FUNCTION__, __LINE__, args)

#ifdef __cplusplus
}
#endif
#endif
