/* Files. Well-known paths are rooted (orv_root.h) by these calls. */
#ifndef ORV_FIL_H
#define ORV_FIL_H

#include "orv_ret.h"
#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

UBOOL8 orvFil_isFilePresent(const char *filename);
/* Writes text into a /proc or /sys file (never rooted). */
OrvRet orvFil_writeToProc(const char *procFilename, const char *s);
/* Reads a whole file into buf (at most *bufSize bytes); *bufSize becomes the length read. */
OrvRet orvFil_copyToBuffer(const char *filename, UINT8 *buf, UINT32 *bufSize);
/* Writes the data as the file's new content atomically: temporary file, fsync, rename, fsync of the folder. */
OrvRet orvFil_writeAtomically(const char *filename, const void *data, UINT32 len, UINT32 mode);
/* Creates every missing folder of a path (rooted). */
OrvRet orvFil_makeDirs(const char *dirname);
/* The rooted form of a well-known path (see orv_root.h); NULL when it does not fit. */
const char *orvFil_rootPath(const char *path, char *buf, UINT32 size);

#ifdef __cplusplus
}
#endif
#endif
