// Running the test tools, and the throughput commands: ttcp tests in the background, their
// report, and the ttcp and epi_ttcp pass-through runs.
#include "factory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the test tools and turns their output files into replies for the station. Each run goes
// through factory_run_tool, which splits the arguments into words itself and judges only whether
// the tool ran and was not killed. The background commands fill g_test, start throughputChild and
// answer at once, so their output has to be fetched later with get_throughput_report. The
// pass-through commands wait for the tool and then answer through the same get_throughput_results.
// Both kinds write to FACTORY_OUT_FILE, so a report shows whichever run wrote there last.
int factory_cmdline(char *line, size_t size, const char *tool, const char *args, const char *outFile)
{
  // Returns the length the whole line needs, even when it was cut, so callers test for need >=
  // size. For "ttcp", "-r" and /tmp/out.dat that is 27. In a buffer of 1999 bytes, ttcp therefore
  // has room for 1973 characters of arguments.
  return snprintf(line, size, "%s %s > %s 2>&1", tool, args, outFile);
}

UBOOL8 factory_param_refused(const char *param, const char *refused) { return strpbrk(param, refused) != NULL; }

int factory_run_tool(const char *tool, const char *fixedArgs, const char *args, const char *outFile, int *status)
{
  // The words of both, as a shell would have split them at blanks; never a shell itself.
  static char words[2 * FACTORY_CMDLINE_SIZE + 2];
  const char *argv[FACTORY_CMDLINE_SIZE + 2];
  int argc = 0;
  snprintf(words, sizeof(words), "%s %s", fixedArgs ? fixedArgs : "", args ? args : "");
  argv[argc++] = tool;
  char *save = NULL;
  for (char *w = strtok_r(words, " \t", &save); w != NULL && argc < FACTORY_CMDLINE_SIZE;
       w = strtok_r(NULL, " \t", &save))
    argv[argc++] = w;
  argv[argc] = NULL;
  char path[ORV_PATH_MAX];
  if (outFile != NULL && orvRoot_path(outFile, path, sizeof(path)) == NULL) {
    *status = -1;
    return -1;
  }
  if (factory_seams.runTool(argv, outFile ? path : NULL, status) != 0) {
    *status = -1;
    return -1;
  }
  return WIFSIGNALED(*status) ? -1 : 0;
}

UBOOL8 factory_frame_cmdline(char *line, const char *tool, const char *args, const char *outFile)
{
  int need = factory_cmdline(line, FACTORY_CMDLINE_SIZE, tool, args, outFile);
  if (need >= FACTORY_CMDLINE_SIZE) {
    orvLog_error("Failed to frame the command [required size: %d, available size: %d", need, FACTORY_CMDLINE_SIZE);
    return FALSE;
  }
  return TRUE;
}

int factory_start_background(int (*body)(void *ctx), void *ctx, char *reply, int capacity)
{
  if (factory_seams.background(body, ctx) != 0) {
    orvLog_error("Failed to create child process");
    report_error(reply, capacity);
    return 0;
  }
  report_ok(reply, capacity);
  return 0;
}

int factory_read_result(const char *file, char *buf, size_t size)
{
  char path[ORV_PATH_MAX];
  if (orvRoot_path(file, path, sizeof(path)) == NULL) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The result files live in a folder every local process can write: a link or a FIFO put in
  // place of one must not hand another file's bytes to the station, nor stall the service.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  size_t want = size - 1 < FACTORY_RESULT_MAX ? size - 1 : FACTORY_RESULT_MAX, got = 0;
  while (got < want) {
    ssize_t n = read(fd, buf + got, want - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -2;
    }
    if (n == 0)
      break;
    got += (size_t)n;
  }
  buf[got] = '\0';
  close(fd);
  return (int)got;
}

// The return value is 0 on failure too; the station learns the outcome only from the reply text.
int get_throughput_results(char *reply, int capacity, const char *openFailText)
{
  char text[FACTORY_RESULT_MAX + 1];
  int n = factory_read_result(FACTORY_OUT_FILE, text, sizeof(text));
  if (n == -1) {
    if (openFailText)
      orvLog_error("%s", openFailText);
    else
      orvLog_error("Failed to open file [%s], error:%s", FACTORY_OUT_FILE, strerror(errno));
    report_error(reply, capacity);
    return 0;
  }
  // A report of 9 bytes is refused and one of 10 is passed on.
  if (n <= 9) {
    // A read error lands here too: nothing worth reporting was read.
    orvLog_error("Invalid report - very short length");
    report_error(reply, capacity);
    return 0;
  }
  report_string(reply, capacity, text);
  return 0;
}

namespace {

// What the handler hands to the background child: the options chosen here, and apart from them the
// station's own text, which stays empty for a receive test.
struct ThroughputTest {
  char fixed[32];
  char host[FACTORY_REQUEST_SIZE];
};
// Static, because the handler returns while the child may still be using it.
ThroughputTest g_test;

// The background child: runs ttcp into the result file.
int throughputChild(void *ctx)
{
  const ThroughputTest *t = (const ThroughputTest *)ctx;
  char line[FACTORY_CMDLINE_SIZE];
  char args[FACTORY_REQUEST_SIZE + 40];
  snprintf(args, sizeof(args), "%s%s", t->fixed, t->host);
  if (!factory_frame_cmdline(line, "ttcp", args, FACTORY_OUT_FILE))
    return 1;
  int status;
  if (factory_run_tool("ttcp", t->fixed, t->host, FACTORY_OUT_FILE, &status) != 0)
    orvLog_error("Failed to execute the command [%s], error:%d", line, status);
  return 0;
}

// U or T: UDP or TCP.
int protocolOf(const char *p, bool *udp)
{
  if (p[0] != 'U' && p[0] != 'T') {
    orvLog_error("Invalid parameter value. Must be U or T");
    return -1;
  }
  *udp = p[0] == 'U';
  return 0;
}

}  // namespace

int factory_pass_through(char *request, int len, char *reply, int capacity, const char *tool, const char *refused,
                         const char *refusedLog, const char *openFailText)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char *param = factory_param1(request, reply, capacity);
  if (param == NULL)
    return 0;
  if (factory_param_refused(param, refused)) {
    orvLog_error(refusedLog, param);
    report_error(reply, capacity);
    return 0;
  }
  char line[FACTORY_CMDLINE_SIZE];
  if (!factory_frame_cmdline(line, tool, param, FACTORY_OUT_FILE)) {
    report_error(reply, capacity);
    return 0;
  }
  int status;
  factory_unlock_for_tool();
  int rc = factory_run_tool(tool, NULL, param, FACTORY_OUT_FILE, &status);
  factory_relock_after_tool();
  if (rc != 0) {
    orvLog_error("Failed to execute the command [%s], error:%d", line, status);
    report_error(reply, capacity);
    return 0;
  }
  return get_throughput_results(reply, capacity, openFailText);
}

int run_throughput_txtest(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char *params[2];
  int n = factory_params(request, params, 2);
  bool udp;
  if (n < 1) {
    orvLog_error("Command parameter1 not found");
  } else if (protocolOf(params[0], &udp) != 0) {
  } else if (n < 2) {
    orvLog_error("Command parameter2 not found");
  } else {
    snprintf(g_test.fixed, sizeof(g_test.fixed), "-t -q -s %s ", udp ? "-u" : "");
    snprintf(g_test.host, sizeof(g_test.host), "%s", params[1]);
    return factory_start_background(throughputChild, &g_test, reply, capacity);
  }
  report_error(reply, capacity);
  return 0;
}

int run_throughput_rxtest(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char *param = factory_param1(request, reply, capacity);
  bool udp;
  if (param == NULL)
    return 0;
  if (protocolOf(param, &udp) == 0) {
    snprintf(g_test.fixed, sizeof(g_test.fixed), "-r -q -s %s", udp ? "-u" : "");
    g_test.host[0] = '\0';
    return factory_start_background(throughputChild, &g_test, reply, capacity);
  }
  report_error(reply, capacity);
  return 0;
}

int get_throughput_report(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  // With no text given, an open failure is logged with the file name and the system's reason.
  return get_throughput_results(reply, capacity, NULL);
}

int run_ttcp(char *request, int len, char *reply, int capacity)
{
  return factory_pass_through(request, len, reply, capacity, "ttcp", ";&$\r",
                              "Invalid characters present in command parameter [%s]", NULL);
}

int run_epi_ttcp(char *request, int len, char *reply, int capacity)
{
  return factory_pass_through(request, len, reply, capacity, "epi_ttcp", ";&$\r",
                              "Invalid characters present in command parameter [%s]", NULL);
}
