// The production-line test service: shared declarations of its files.
#pragma once

#include "orv.h"
#include "orv_owners.h"

#include <stdio.h>
#include <sys/types.h>

#define FACTORY_PORT "9901"
#define FACTORY_REQUEST_SIZE 8192
#define FACTORY_REPLY_SIZE 8192
#define FACTORY_REPLY_CAPACITY (FACTORY_REPLY_SIZE - 1)
// Largest value a SET command stores (without its terminator).
#define FACTORY_STRING_MAX 63
// How long a command waits for the data-model lock.
#define FACTORY_LOCK_TIMEOUT_MS 10000

typedef int (*PFN)(char *request, int len, char *reply, int capacity);

// The word is a pointer to its text: 77 rows of a 2000-byte field made 155 kB of the program,
// all of it private memory once the loader relocated the handlers beside it.
typedef struct tagOPERATIONS {
  const char *request;
  PFN fn;
  UBOOL8 writeProtected;
} OPERATIONS;

extern const OPERATIONS myops[];
extern const int myops_count;

// Process-wide state.
extern void *msgHandle;
extern int factory_app_socket;
extern int factory_listen_socket;

// Reply builders.
static inline void report_ok(char *reply, int capacity) { snprintf(reply, (size_t)capacity, "0%c", '\n'); }
static inline void report_error(char *reply, int capacity) { snprintf(reply, (size_t)capacity, "-1%c", '\n'); }
static inline void report_string(char *reply, int capacity, const char *value)
{
  snprintf(reply, (size_t)capacity, "%s%c", value ? value : "", '\n');
}

// The handlers' argument guard: on a false condition the station is told and the process ends.
int assert_handler(int condition, const char *text);
#define FACTORY_CHECK_ARGS(request, len, reply, capacity)                                                     \
  do {                                                                                                        \
    if (!assert_handler((request) != NULL, "request != NULL") || !assert_handler((len) > 0, "len > 0") ||     \
        !assert_handler((reply) != NULL, "reply != NULL") || !assert_handler((capacity) > 0, "capacity > 0")) \
      return 0;                                                                                               \
  } while (0)

// transaction
int factory_transaction(void);
int do_transactions(int sock);
void command_add_sequence(char *request, int len, int sock);
void command_lookup_operation(char *request, int len, int sock);
int find_marker(const char *request, int len);

// The dispatcher's hold on the data-model lock, which synchronous tool runs give up meanwhile.
void factory_unlock_for_tool(void);
void factory_relock_after_tool(void);

// Permit gates and flash protection (commands_flash).
UBOOL8 check_factorypermit(void);
UBOOL8 check_write_protect(void);  // TRUE while the serialisation data is writable
// What a gate found. A lock not had in time says nothing about the permit or the protection:
// the service neither stops nor protects for it.
enum FactoryGate { FACTORY_GATE_NO, FACTORY_GATE_YES, FACTORY_GATE_LOCK_BUSY };
FactoryGate factory_permit_gate(void);    // YES while the permit is held
FactoryGate factory_writable_gate(void);  // YES while the serialisation data is writable
int soft_write_prot(void);
int soft_write_unprot(void);

// Parameters: the comma-separated fields after the word (empty fields skipped), in place.
int factory_params(char *request, char **params, int max);
// The first parameter; when there is none, logs it, reports the error and gives NULL.
char *factory_param1(char *request, char *reply, int capacity);
// A signed decimal of the target's long (32 bits): -1 on a range error, 0 otherwise (text that
// is not a number gives 0).
int factory_strtol(const char *text, long *value);

// Tools (commands_throughput).
#define FACTORY_CMDLINE_SIZE 1999
#define FACTORY_RESULT_MAX 1999
#define FACTORY_OUT_FILE "/tmp/out.dat"
#define FACTORY_WLOUT_FILE "/tmp/wlout.dat"
#define FACTORY_STATS_FILE "/tmp/stats"
// The tool's command line as a shell line would read, for the length limit and the log.
int factory_cmdline(char *line, size_t size, const char *tool, const char *args, const char *outFile);
// TRUE when a pass-through parameter holds a character that is refused.
UBOOL8 factory_param_refused(const char *param, const char *refused);
// Runs tool with the words of args (split at blanks), output to outFile (a well-known path; NULL: the service's own);
// 0 when it ran and was not ended by a signal, else -1; *status gets the wait status.
int factory_run_tool(const char *tool, const char *fixedArgs, const char *args, const char *outFile, int *status);
// Reads at most FACTORY_RESULT_MAX bytes of a result file, a regular file opened without
// following a link; bytes read, -1 when it cannot be opened, -2 on a read error (errno set).
int factory_read_result(const char *file, char *buf, size_t size);
int get_throughput_results(char *reply, int capacity, const char *openFailText);
// TRUE when the shell line of a tool run fits the limit; logs it when it does not.
UBOOL8 factory_frame_cmdline(char *line, const char *tool, const char *args, const char *outFile);
// A synchronous run of tool with the station's parameter into /tmp/out.dat, then its report.
int factory_pass_through(char *request, int len, char *reply, int capacity, const char *tool, const char *refused,
                         const char *refusedLog, const char *openFailText);

// Seams for tests and the fuzz target: how children and tools are made, and how the process ends.
typedef struct {
  int (*runTool)(const char *const argv[], const char *outPath, int *waitStatus);
  // Runs body in a background child that nobody waits for; 0 when started, -1 on failure.
  int (*background)(int (*body)(void *ctx), void *ctx);
  pid_t (*fork)(void);
  void (*terminate)(int status);
} FactorySeams;
extern FactorySeams factory_seams;
// Starts body in the background and reports to the station whether it started; returns 0.
int factory_start_background(int (*body)(void *ctx), void *ctx, char *reply, int capacity);
// In a child of the service: let go of every descriptor but the standard ones and keepFd (-1:
// none), so that the port, a station's connection and the framework's sessions end with the
// service and not with its children.
void factory_child_init(int keepFd);

// Handlers.
int get_sw_version(char *request, int len, char *reply, int capacity);
int get_manf_version(char *request, int len, char *reply, int capacity);
int get_realhw_version(char *request, int len, char *reply, int capacity);
int get_model(char *request, int len, char *reply, int capacity);
int get_hardwareVersion(char *request, int len, char *reply, int capacity);
int get_serialNumber(char *request, int len, char *reply, int capacity);
int get_baseMac(char *request, int len, char *reply, int capacity);
int get_ADSLUsername(char *request, int len, char *reply, int capacity);
int get_ADSLPassword(char *request, int len, char *reply, int capacity);
int get_ssId(char *request, int len, char *reply, int capacity);
int get_wifiPassword(char *request, int len, char *reply, int capacity);
int get_WPSPin(char *request, int len, char *reply, int capacity);
int get_buildString(char *request, int len, char *reply, int capacity);
int set_model(char *request, int len, char *reply, int capacity);
int set_hardwareVersion(char *request, int len, char *reply, int capacity);
int set_serialNumber(char *request, int len, char *reply, int capacity);
int set_baseMac(char *request, int len, char *reply, int capacity);
int set_ADSLUsername(char *request, int len, char *reply, int capacity);
int set_ADSLPassword(char *request, int len, char *reply, int capacity);
int set_WPSPin(char *request, int len, char *reply, int capacity);
int set_buildString(char *request, int len, char *reply, int capacity);
int configure_ssid(char *request, int len, char *reply, int capacity);
int configure_wpass(char *request, int len, char *reply, int capacity);
int force_reboot(char *request, int len, char *reply, int capacity);
int unimplemented(char *request, int len, char *reply, int capacity);
int run_direct_link(char *request, int len, char *reply, int capacity);
int delete_direct_link(char *request, int len, char *reply, int capacity);

int run_throughput_txtest(char *request, int len, char *reply, int capacity);
int run_throughput_rxtest(char *request, int len, char *reply, int capacity);
int get_throughput_report(char *request, int len, char *reply, int capacity);
int run_ttcp(char *request, int len, char *reply, int capacity);
int run_epi_ttcp(char *request, int len, char *reply, int capacity);
int run_adslctl(char *request, int len, char *reply, int capacity);

int wl_infra(char *request, int len, char *reply, int capacity);
int wl_ap(char *request, int len, char *reply, int capacity);
int wl_txant(char *request, int len, char *reply, int capacity);
int wl_antdiv(char *request, int len, char *reply, int capacity);
int wl_channel(char *request, int len, char *reply, int capacity);
int wl_chanspec(char *request, int len, char *reply, int capacity);
int wl_rate(char *request, int len, char *reply, int capacity);
int wl_pwr_percent(char *request, int len, char *reply, int capacity);
int wl_radio(char *request, int len, char *reply, int capacity);
int wl_band(char *request, int len, char *reply, int capacity);
int wl_country(char *request, int len, char *reply, int capacity);
int wl_statistics(char *request, int len, char *reply, int capacity);
int wl_write_command(char *request, int len, char *reply, int capacity);
int wl_read_command(char *request, int len, char *reply, int capacity);
int wl_direct(char *request, int len, char *reply, int capacity);

int led_control(char *request, int len, char *reply, int capacity);
int led_seton(char *request, int len, char *reply, int capacity);
int led_setoff(char *request, int len, char *reply, int capacity);
int led_set_allon(char *request, int len, char *reply, int capacity);
int led_set_alloff(char *request, int len, char *reply, int capacity);
int gpio_control(char *request, int len, char *reply, int capacity);
int led_startwalk(char *request, int len, char *reply, int capacity);
int led_stopwalk(char *request, int len, char *reply, int capacity);
int button_get(char *request, int len, char *reply, int capacity);

int revoke_factorypermit(char *request, int len, char *reply, int capacity);
int soft_write_prot_cmd(char *request, int len, char *reply, int capacity);
int soft_write_unprot_cmd(char *request, int len, char *reply, int capacity);
