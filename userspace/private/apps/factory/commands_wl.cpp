// The wireless commands: wl settings, radio, band, country, counters, and wl runs of the
// station's own arguments (in the background or waited for).
#include "factory.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace {

// Runs wl with fixed arguments, keeping the lock (quick settings).
int runWl(const char *args, char *reply, int capacity)
{
  // Only for the log; the tool gets args itself. It runs without a result file, so what wl prints
  // is not part of the reply.
  char line[FACTORY_CMDLINE_SIZE];
  int status;
  snprintf(line, sizeof(line), "wl %s", args);
  if (factory_run_tool("wl", NULL, args, NULL, &status) != 0) {
    orvLog_error("Failed to execute the command [%s], error:%d", line, status);
    report_error(reply, capacity);
    return 0;
  }
  report_ok(reply, capacity);
  return 0;
}

int issue_numeric(char *request, int len, char *reply, int capacity, const char *subCommand)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char *param = factory_param1(request, reply, capacity);
  if (param == NULL)
    return 0;
  long value;
  if (factory_strtol(param, &value) != 0) {
    orvLog_error("Failed to convert command parameter [%s] to numeric value", param);
    report_error(reply, capacity);
    return 0;
  }
  char args[64];
  snprintf(args, sizeof(args), "%s %ld", subCommand, value);
  return runWl(args, reply, capacity);
}

// The station's wl arguments: present, without refused characters.
char *wlParam(char *request, char *reply, int capacity)
{
  char *param = factory_param1(request, reply, capacity);
  if (param != NULL && factory_param_refused(param, ";&$\r")) {
    orvLog_error("Invalid characters present in command parameter [%s]", param);
    report_error(reply, capacity);
    return NULL;
  }
  return param;
}

bool wlLineFits(const char *param, char *line) { return factory_frame_cmdline(line, "wl", param, FACTORY_WLOUT_FILE); }

// Holds the arguments for the background child, which may still need them after the handler has
// returned and the request buffer is reused.
char g_wlParam[FACTORY_REQUEST_SIZE];

// Runs after the station has been told OK, so an overlong line or a failed run can only be logged
// here. wl_direct makes the same length check before it replies.
int wlChild(void *ctx)
{
  const char *param = (const char *)ctx;
  char line[FACTORY_CMDLINE_SIZE];
  if (!wlLineFits(param, line))
    return 1;
  int status;
  if (factory_run_tool("wl", NULL, param, FACTORY_WLOUT_FILE, &status) != 0) {
    orvLog_error("Failed to execute the command [%s], error:%d", line, status);
    return 1;
  }
  return 0;
}

// Whole-or-nothing removal of a result file; a failure is only logged.
void removeResult(const char *file, const char *fmt)
{
  char path[ORV_PATH_MAX];
  // A path that does not fit is skipped silently; only a failed unlink is logged. fmt must take
  // two strings, the file and then the reason.
  if (orvRoot_path(file, path, sizeof(path)) && unlink(path) < 0)
    orvLog_error(fmt, file, strerror(errno));
}

// Reads a result file into text; a failure is logged (readFmt: the read error's text) and
// reported, and gives a negative count as factory_read_result does.
int readResult(const char *file, char *text, size_t size, char *reply, int capacity, const char *readFmt)
{
  int n = factory_read_result(file, text, size);
  if (n == -1)
    orvLog_error("Failed to open file [%s], error: %s", file, strerror(errno));
  else if (n < 0)
    orvLog_error(readFmt, file, strerror(errno));
  if (n < 0)
    report_error(reply, capacity);
  return n;
}

}  // namespace

// These eight differ only in the wl sub-command; parsing, range check and reply are all in
// issue_numeric.
int wl_infra(char *r, int l, char *o, int c) { return issue_numeric(r, l, o, c, "infra"); }
int wl_ap(char *r, int l, char *o, int c) { return issue_numeric(r, l, o, c, "ap"); }
int wl_txant(char *r, int l, char *o, int c) { return issue_numeric(r, l, o, c, "txant"); }
int wl_antdiv(char *r, int l, char *o, int c) { return issue_numeric(r, l, o, c, "antdiv"); }
int wl_channel(char *r, int l, char *o, int c) { return issue_numeric(r, l, o, c, "channel"); }
int wl_chanspec(char *r, int l, char *o, int c) { return issue_numeric(r, l, o, c, "chanspec"); }
int wl_rate(char *r, int l, char *o, int c) { return issue_numeric(r, l, o, c, "rate"); }
int wl_pwr_percent(char *r, int l, char *o, int c) { return issue_numeric(r, l, o, c, "pwr_percent"); }

// A wl setting picked by the station's parameter: pick gives wl's arguments for it (in args when
// it builds them), or NULL, having logged the value, for one it refuses.
typedef const char *(*WlPick)(const char *param, char *args, size_t size);

static int issue_choice(char *request, int len, char *reply, int capacity, WlPick pick)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char *param = factory_param1(request, reply, capacity);
  if (param == NULL)
    return 0;
  char args[16];
  const char *picked = pick(param, args, sizeof(args));
  if (picked == NULL) {
    report_error(reply, capacity);
    return 0;
  }
  return runWl(picked, reply, capacity);
}

static const char *radioArgs(const char *param, char *, size_t)
{
  if (strncasecmp(param, "ON", 2) == 0)
    return "radio on";
  if (strncasecmp(param, "OFF", 3) == 0)
    return "radio off";
  orvLog_error("Invalid command parameter value [%s]. Must be %s or %s", param, "ON", "OFF");
  return NULL;
}

static const char *bandArgs(const char *param, char *, size_t)
{
  switch (param[0]) {
  case '0': return "band auto";
  case '1': return "band a";
  case '2': return "band b";
  default: orvLog_error("Invalid command parameter value [%c]. Must be 0,1,2.", param[0]); return NULL;
  }
}

static const char *countryArgs(const char *param, char *args, size_t size)
{
  static const char *const codes[] = {"GB", "EU", "IE", "ALL"};
  for (const char *code : codes) {
    if (strcmp(param, code) == 0) {
      snprintf(args, size, "country %s", code);
      return args;
    }
  }
  orvLog_error("Invalid country code [%s]", param);
  return NULL;
}

int wl_radio(char *r, int l, char *o, int c) { return issue_choice(r, l, o, c, radioArgs); }
int wl_band(char *r, int l, char *o, int c) { return issue_choice(r, l, o, c, bandArgs); }
int wl_country(char *r, int l, char *o, int c) { return issue_choice(r, l, o, c, countryArgs); }

// Reads "txframe N txbyte N txretrans N txerror N rxframe N rxbyte N rxerror N" from the start
// of text, blanks and line ends alike; returns the number of values found. Counters are read
// as 64-bit numbers: a busy radio's byte counts pass 2^31.
static int parse_counters(const char *text, long long v[7])
{
  // The order is fixed: the text must name the counters in this sequence, and the index here is
  // the index in v.
  static const char *const names[7] = {"txframe", "txbyte", "txretrans", "txerror", "rxframe", "rxbyte", "rxerror"};
  const char *p = text;
  // Stops at the first name or number that does not match. "txframe 10 txbyte 2000 txretrans x"
  // gives 2, and only v[0] and v[1] are set then.
  for (int i = 0; i < 7; i++) {
    p += strspn(p, " \t\r\n\v\f");
    size_t nl = strlen(names[i]);
    if (strncmp(p, names[i], nl) != 0)
      return i;
    p += nl;
    p += strspn(p, " \t\r\n\v\f");
    char *end;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise spoil a good value.
    errno = 0;
    v[i] = strtoll(p, &end, 10);
    // end == p means no digits followed the name, which a returned 0 alone could not tell from a
    // real zero.
    if (end == p || errno == ERANGE)
      return i;
    p = end;
  }
  return 7;
}

int wl_statistics(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  int status;
  if (factory_run_tool("wl", NULL, "counters", FACTORY_STATS_FILE, &status) != 0) {
    orvLog_error("Failed to execute the command [wl counters > %s], error:%d", FACTORY_STATS_FILE, status);
    report_error(reply, capacity);
    return 0;
  }
  char text[FACTORY_RESULT_MAX + 1];
  int n = readResult(FACTORY_STATS_FILE, text, sizeof(text), reply, capacity, "Failed to read file [%s], error:%s");
  if (n == -1)
    return 0;
  if (n >= 0) {
    long long v[7];
    int found = parse_counters(text, v);
    if (found != 7) {
      orvLog_error("Incorrect number of fields [%d] in [/tmp/stats] file", found);
      report_error(reply, capacity);
    } else {
      snprintf(reply, (size_t)capacity, "%lld,%lld,%lld,%lld\n", v[0], v[3], v[4], v[6]);
    }
  }
  removeResult(FACTORY_STATS_FILE, "Failed to unlink file [%s], error: %s");
  return 0;
}

int wl_write_command(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char *param = wlParam(request, reply, capacity);
  if (param == NULL)
    return 0;
  snprintf(g_wlParam, sizeof(g_wlParam), "%s", param);
  return factory_start_background(wlChild, g_wlParam, reply, capacity);
}

int wl_read_command(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char text[FACTORY_RESULT_MAX + 1];
  if (readResult(FACTORY_WLOUT_FILE, text, sizeof(text), reply, capacity, "Read failed for file [%s], error: %s") >= 0)
    report_string(reply, capacity, text);
  return 0;
}

int wl_direct(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char *param = wlParam(request, reply, capacity);
  if (param == NULL)
    return 0;
  char line[FACTORY_CMDLINE_SIZE];
  if (!wlLineFits(param, line)) {
    report_error(reply, capacity);
    return 0;
  }
  int status;
  factory_unlock_for_tool();
  int rc = factory_run_tool("wl", NULL, param, FACTORY_WLOUT_FILE, &status);
  factory_relock_after_tool();
  if (rc != 0) {
    orvLog_error("Failed to execute the command [%s], error:%d", line, status);
    report_error(reply, capacity);
    return 0;
  }
  char text[FACTORY_RESULT_MAX + 1];
  int n = readResult(FACTORY_WLOUT_FILE, text, sizeof(text), reply, capacity, "Read failed for file [%s], error:%s");
  if (n == -1)
    return 0;
  if (n >= 0)
    report_string(reply, capacity, text);
  removeResult(FACTORY_WLOUT_FILE, "Failed to unlink file [%s], error:%s");
  return 0;
}
