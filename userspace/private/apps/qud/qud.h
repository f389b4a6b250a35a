// qud: the firmware update client. Asks the firmware server when to check, fetches the
// version control file, downloads, validates and flashes a newer image, reports the outcome
// to the status server and has pivd reboot.
#pragma once

#include "orv.h"
#include "orv_owners.h"

#include <stdint.h>

// Actions of the main loop.
#define QUD_ACTION_ENTRY 0
#define QUD_ACTION_GET_TTC 1
#define QUD_ACTION_GET_FVC 2
#define QUD_ACTION_GET_FIRMWARE 3
#define QUD_ACTION_SLEEP 4
#define QUD_ACTION_EXIT 5

// Results posted to the status server.
#define QUD_RESULT_UPGRADE_COMPLETE 0
#define QUD_RESULT_FVC_DOWNLOAD_FAILED 1
#define QUD_RESULT_FIRMWARE_DOWNLOAD_FAILED 2
#define QUD_RESULT_FIRMWARE_UPGRADE_FAILED 3

// Outcome of a request to the firmware server.
#define QUD_SERVER_REQUEST_OK 0
#define QUD_SERVER_REQUEST_COMMAND_FAILED 1
#define QUD_SERVER_REQUEST_NO_RESPONSE 2
#define QUD_SERVER_REQUEST_NO_CONTENT 3
#define QUD_SERVER_REQUEST_CONTENT_ERROR 4

#define MAX_CHECKS 3
#define QUD_POST_ATTEMPTS 3
#define QUD_LOCK_TIMEOUT_MS 5000
#define QUD_LINE_LEN 256

// The downloads and the tool's output go to a folder of qud's own that no other local user can
// write: nothing planted there can send a write of root's through a link.
#define QUD_WORK_DIR "/var/qud"
#define QUD_TTC_FILE QUD_WORK_DIR "/ttc"
#define QUD_TTC_STAT_FILE QUD_WORK_DIR "/ttcstat"
#define QUD_FVC_FILE QUD_WORK_DIR "/fvc"
#define QUD_FVC_STAT_FILE QUD_WORK_DIR "/fvcstat"
#define QUD_IMG_FILE QUD_WORK_DIR "/img"
#define QUD_IMG_STAT_FILE QUD_WORK_DIR "/dlstat"
#define QUD_CORE_DIR "/var/auxfs"

// Settings: build-time defaults, overridable by a file under the root.
#define QUD_IMAGE_NAME_FILE "/etc/qud/image_name"
#define QUD_DOMAIN_FILE "/etc/qud/firmware_domain"

// What a TTC or FVC file gave. Sizes as the process keeps them.
struct QudServerInfo {
  char downloadHost[256];
  char firmwarePath[256];
  char timetocheck[8];
  char image[256];
  char image_size[8];
  char statusHost[256];
  char statusPath[256];
};

struct QudContext {
  void *msgHandle = nullptr;
  OrvObject<QudObject> qud;  // kept for the life of the process

  char baseMacAddress[100] = "";
  char serialNumber[100] = "";
  char modelBuf[100] = "";
  char modelName[100] = "";
  char firmwareVersion[100] = "";
  char builtinImageName[256] = "";
  char firmwareDomain[256] = "";
  QudServerInfo info = {};
  UBOOL8 wanConnectionEstablished = FALSE;
  int sntpState = 0;

  int currentAction = QUD_ACTION_ENTRY;
  int wakeupAction = QUD_ACTION_ENTRY;
  uint64_t sleepStartMs = 0;
  uint64_t sleepDurationMs = 0;
  unsigned long wanRetryCount = 0;
  uint64_t wanRetryIntervalMs = 60000;
  int fvcAttemptCount = 0;
};

// Which file a parse reads: the time-to-check or the version control file.
enum QudFileKind { QUD_FILE_TTC, QUD_FILE_FVC };

// Next line of the input, as fgets gives it (at most size-1 bytes, through the newline);
// null at the end.
typedef char *(*QudLineReader)(void *src, char *buf, int size);

// parse.cpp: 0 when every key of the file's kind was found in the model's section.
int qudParseServerFile(QudFileKind kind, const char *modelName, QudLineReader next, void *src, QudServerInfo *out);
int qudParseServerFileAt(QudFileKind kind, const char *modelName, const char *path, QudServerInfo *out);
// A line source over a buffer in memory, for tests.
struct QudMemSource {
  const char *data;
  size_t len;
  size_t pos;
};
char *qudMemLineReader(void *src, char *buf, int size);

// seams.cpp: the clock and the random source, which tests replace, and the settings.
struct QudSeams {
  // A file holding seconds added to the framework clock and the wall clock (nullptr: none).
  const char *clockOffsetFile;
  // When set, every random draw returns randomValue.
  bool fixedRandom;
  long randomValue;
};
extern QudSeams g_qudSeams;
// Takes the seams from the environment, puts the clock in force and seeds the random source.
void qudSeamsInit(void);
uint64_t qudNowMs(void);
long qudWallTime(void);
long qudRandom(void);
void qudReadSetting(const char *file, const char *builtin, char *out, size_t size);

// qudobject.cpp
void qudLockUntilHeld(OrvLockGuard &lock);
void qudReplaceString(char **field, const char *value);
OrvRet qudSaveObject(QudContext *ctx);
void qudCheckFvcName(QudContext *ctx);

// messages.cpp
void qudProcessMessage(QudContext *ctx, const OrvMsgHeader *msg);
OrvRet qudRegisterEvents(QudContext *ctx);
// Waits up to timeoutMs for one message, handles it and frees it; returns its type (0: none).
OrvMsgType qudServeBus(QudContext *ctx, UINT32 timeoutMs);

// mainloop.cpp
[[noreturn]] void qudMainLoop(QudContext *ctx);
void qudSleep(QudContext *ctx, int wakeupAction, uint64_t durationMs);
uint64_t qudLongSleepMs(void);
uint64_t qudShortSleepMs(void);
uint64_t qudFailureSleepMs(void);
void qudCheckDate(QudContext *ctx);
bool retryWANConnection(QudContext *ctx, int nextAction);

// request.cpp
int qudGetTTC(QudContext *ctx);
int qudGetFVC(QudContext *ctx);
void pp_qud_server_response(const char *func, int outcome);
// Runs the download tool: URL into outFile, its standard output into statFile (paths as the
// system names them, in the work folder). Returns the tool's exit status, -1 when the work
// folder is not qud's own.
int qudDownload(const char *url, const char *outFile, const char *statFile);
// Makes the work folder (mode 0700) when missing; false when it is not a folder of this user's
// that only this user can write.
bool qudWorkDirReady(void);

// upgrade.cpp
void qudGetFirmware(QudContext *ctx);

// post.cpp
int post_result_to_server(QudContext *ctx, int result);
void postResult(QudContext *ctx, int result);
// The request as it goes on the wire.
int qudBuildPost(const QudContext *ctx, int result, const char *datetime, char *out, size_t size);
