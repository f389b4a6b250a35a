// Requests to the firmware server, made by the download tool with an argument vector: a
// value from the server stays inside the one URL argument, whatever it holds.
#include "qud.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Indexed by the outcome value, so the order must follow the QUD_SERVER_REQUEST_ defines. Each
// text takes the function name and then the number.
const char *outcomeText[] = {
    "%s returned QUD_SERVER_REQUEST_OK(%d): All is well, retrieved a valid TTC or FVC",
    "%s returned QUD_SERVER_REQUEST_COMMAND_FAILED(%d): The wget command failed before we even got to the server",
    "%s returned QUD_SERVER_REQUEST_NO_RESPONSE(%d): The QUD server did not respond",
    // clang-format off
    "%s returned QUD_SERVER_REQUEST_NO_CONTENT(%d): The server responded with HTTP response 200 - OK but sent no content",
    // clang-format on
    "%s returned QUD_SERVER_REQUEST_CONTENT_ERROR(%d): The content sent by the server was not correctly formatted",
};

// A path that cannot be mapped is skipped, and the result of unlink is ignored because the file is
// often not there.
void removeFile(const char *file)
{
  char path[ORV_PATH_MAX];
  if (orvRoot_path(file, path, sizeof(path)))
    unlink(path);
}

// Tests for presence by opening, so an empty file counts as present and is left for the parser to
// judge.
bool canOpen(const char *file)
{
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(file, path, sizeof(path)))
    return false;
  FILE *f = fopen(path, "re");
  if (f == nullptr)
    return false;
  fclose(f);
  return true;
}

// Fetch url, then tell what came back, in the order the outcomes are defined.
int fetchAndParse(const char *url, const char *file, const char *statFile, QudFileKind kind, const char *modelName,
                  QudServerInfo *out)
{
  const bool ttc = kind == QUD_FILE_TTC;
  // A null url stands for one that did not fit its buffer. The test comes first, so the tool is
  // not started for it and the outcome is the same as for a failed command.
  if (url == nullptr || qudDownload(url, file, statFile) != 0) {
    orvLog_notice("wget request failed");
    return QUD_SERVER_REQUEST_COMMAND_FAILED;
  }
  if (!canOpen(statFile)) {
    orvLog_notice(ttc ? "TTC download FAILED!" : "FVC download FAILED!");
    return QUD_SERVER_REQUEST_NO_RESPONSE;
  }
  char path[ORV_PATH_MAX];
  // The mapped path is kept because qudParseServerFileAt opens exactly what it is given, whereas
  // canOpen does its own mapping.
  if (!orvRoot_path(file, path, sizeof(path)) || !canOpen(file)) {
    orvLog_notice(ttc ? "no TTC available" : "no FVC available");
    return QUD_SERVER_REQUEST_NO_CONTENT;
  }
  if (qudParseServerFileAt(kind, modelName, path, out) != 0) {
    orvLog_notice(ttc ? "Error parsing TTC file" : "Error parsing FVC file");
    return QUD_SERVER_REQUEST_CONTENT_ERROR;
  }
  orvLog_notice(ttc ? "TTC file parsed correctly" : "FVC file parsed correctly!");
  return QUD_SERVER_REQUEST_OK;
}

}  // namespace

void pp_qud_server_response(const char *func, int outcome)
{
  // Keeps an outcome without a text from indexing past outcomeText.
  if (outcome < 0 || outcome > QUD_SERVER_REQUEST_CONTENT_ERROR)
    return;
  orvLog_notice(outcomeText[outcome], func, outcome);
}

bool qudWorkDirReady(void)
{
  char var[ORV_PATH_MAX], dir[ORV_PATH_MAX];
  if (!orvRoot_path("/var", var, sizeof(var)) || !orvRoot_path(QUD_WORK_DIR, dir, sizeof(dir)))
    return false;
  mkdir(var, 0755);
  mkdir(dir, 0700);
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    orvLog_error("cannot open the work folder %s: %s", QUD_WORK_DIR, strerror(errno));
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid();
  if (ok && (st.st_mode & 077) != 0)
    ok = fchmod(fd, 0700) == 0;
  close(fd);
  if (!ok)
    orvLog_error("the work folder %s is not qud's own: not downloading", QUD_WORK_DIR);
  return ok;
}

int qudDownload(const char *url, const char *outFile, const char *statFile)
{
  char out[ORV_PATH_MAX], stat[ORV_PATH_MAX];
  if (!qudWorkDirReady() || !orvRoot_path(outFile, out, sizeof(out)) || !orvRoot_path(statFile, stat, sizeof(stat)))
    return -1;
  // -O names the one file written; "--" keeps the URL an operand, never an option.
  const char *argv[] = {"wget", "-nv", "-T", "60", "-O", out, "--", url, nullptr};
  return prctl_runCommandBlocking(argv, stat);
}

int qudGetTTC(QudContext *ctx)
{
  memset(&ctx->info, 0, sizeof(ctx->info));
  for (const char *f :
       {QUD_TTC_FILE, QUD_TTC_STAT_FILE, QUD_FVC_FILE, QUD_FVC_STAT_FILE, QUD_IMG_FILE, QUD_IMG_STAT_FILE})
    removeFile(f);
  orvLog_notice("Requesting time to check");
  char url[1024];
  int n = snprintf(url, sizeof(url), "http://%s.%s/timecheck/?mac=%s&firmwareVersion=%s&model=%s&product=azodsl",
                   ctx->modelName, ctx->firmwareDomain, ctx->baseMacAddress, ctx->firmwareVersion, ctx->modelName);
  orvLog_debug("TTC Request = %s", url);
  QudServerInfo got = {};
  int outcome = fetchAndParse(n > 0 && (size_t)n < sizeof(url) ? url : nullptr, QUD_TTC_FILE, QUD_TTC_STAT_FILE,
                              QUD_FILE_TTC, ctx->modelName, &got);
  if (outcome == QUD_SERVER_REQUEST_OK)
    ctx->info = got;
  pp_qud_server_response("getTTC()", outcome);
  return outcome;
}

// Needs the downloadHost and firmwarePath that a successful qudGetTTC stored. On success the
// version control file's own values replace them, so a further call would build its URL from
// those; a new check has to begin with qudGetTTC.
int qudGetFVC(QudContext *ctx)
{
  orvLog_notice("Requesting firmware version control file");
  char url[1024];
  // No slash is put between the two, so firmwarePath has to bring its own.
  int n = snprintf(url, sizeof(url), "http://%s%s", ctx->info.downloadHost, ctx->info.firmwarePath);
  orvLog_debug("FVC Request = %s", url);
  // Parsed aside: a file that fails half way leaves the TTC's host and path for the retry.
  QudServerInfo got = {};
  int outcome = fetchAndParse(n > 0 && (size_t)n < sizeof(url) ? url : nullptr, QUD_FVC_FILE, QUD_FVC_STAT_FILE,
                              QUD_FILE_FVC, ctx->modelName, &got);
  if (outcome == QUD_SERVER_REQUEST_OK) {
    // fvcKeys has no row for timetocheck, so without this copy the assignment below would wipe the
    // value from the first file.
    memcpy(got.timetocheck, ctx->info.timetocheck, sizeof(got.timetocheck));
    ctx->info = got;
  }
  pp_qud_server_response("getFVC()", outcome);
  return outcome;
}
