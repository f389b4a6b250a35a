// LEDs and GPIO lines through the board device, and the button-driven LED walk.
#include "factory.h"

#include "qvnboard.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

#define LED_COUNT 12
// The first index past the LED table. It has no entry in led_gpio; set_led handles it apart, as
// two GPIO lines switched together.
#define LED_PAIR 12
#define LED_PAIR_GPIO_A 32
#define LED_PAIR_GPIO_B 33
#define WALK_STEPS 15
#define WALK_PAUSE_MS 300

// LED index -> GPIO identifier (the high bit belongs to the identifier the driver expects).
const int led_gpio[LED_COUNT] = {6, 5, 8, 18, 2, 4, 3, 18, 0x8009, 0x800a, 0x800b, 0x800c};

// Steps 0-11 light that LED, 12 the pair, 13 all twelve, 14 none.
const int walksequence[WALK_STEPS] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// This flag, the pipe and walkPid change together. While it is TRUE, mypipe[1] is open in the
// service and walkPid names a child that has not been waited for; led_startwalk sets this up and
// led_stopwalk takes it down.
UBOOL8 isrunning = FALSE;
int mypipe[2] = {-1, -1};
pid_t walkPid = -1;

// The request carries the GPIO identifier in strLen and the level in offset. The device is opened
// and closed on each call, so no descriptor is held between commands.
int board_direct_gpio(int gpio, int value)
{
  int fd = board_open(BOARD_DEVICE_NAME, O_RDWR);
  if (fd < 0) {
    orvLog_error("Failed to open \"/dev/qvnboard\", error:%s", strerror(errno));
    return -1;
  }
  BOARD_IOCTL_PARMS parms;
  memset(&parms, 0, sizeof(parms));
  parms.strLen = gpio;
  parms.offset = value;
  parms.result = -1;
  int ret = board_ioctl(fd, BOARD_IOCTL_SET_GPIO, &parms);
  board_close(fd);
  if (ret < 0) {
    orvLog_error("IOCTL: SET_GPIO failed with ret:%d", ret);
    return -1;
  }
  return 0;
}

// Accepts index 0 to 12. For 0 to 11 the state goes to the driver as given; for the pair, 1 is on
// and any other value is off.
int set_led(long index, long state)
{
  if (index >= 0 && index < LED_COUNT) {
    // Two indexes can share a line: 3 and 7 both map to GPIO 18, so switching one switches the
    // other.
    if (board_direct_gpio(led_gpio[index], (int)state) != 0) {
      orvLog_error("LED [%d] not valid", (int)index);
      return -1;
    }
    return 0;
  }
  if (index == LED_PAIR) {
    int v = state == 1 ? 1 : 0;
    if (board_direct_gpio(LED_PAIR_GPIO_A, v) != 0 || board_direct_gpio(LED_PAIR_GPIO_B, v) != 0) {
      orvLog_error("GPIO set failed");
      return -1;
    }
    return 0;
  }
  orvLog_error("Invalid LED [%d]", (int)index);
  return -1;
}

// Goes on after a failure, so one faulty LED does not keep the rest from being set; the result is
// -1 if at least one failed.
int ledall(int state)
{
  int ret = 0;
  for (int i = 0; i < LED_COUNT; i++) {
    if (set_led(i, state) != 0) {
      if (state)
        orvLog_error("Failed to set LED ON for GPIO [%d]", led_gpio[i]);
      else
        orvLog_error("Failed to set LED OFF for GPIO [%d]", led_gpio[i]);
      ret = -1;
    }
  }
  return ret;
}

// The numeric parameters of an LED or GPIO command; logs and returns -1 when one is missing or
// out of range.
int numbers(char *request, long *v, int count)
{
  // Two slots, so count may not exceed 2.
  char *params[2];
  int n = factory_params(request, params, count);
  for (int i = 0; i < count; i++) {
    // For a count of 2 and the request "LEDONF,3", n is 1: v[0] becomes 3, then the missing second
    // parameter is logged and -1 returned. After a failure v may be filled in part and must not be
    // used.
    if (i >= n) {
      if (count == 1)
        orvLog_error("Command parameter not found");
      else
        orvLog_error("Command parameter%d not found", i + 1);
      return -1;
    }
    if (factory_strtol(params[i], &v[i]) != 0) {
      orvLog_error("Failed to convert command parameter [%s] to numeric value", params[i]);
      return -1;
    }
  }
  return 0;
}

void sleepMs(int ms)
{
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  // nanosleep writes the time still left back into ts when a signal interrupts it, so the loop
  // sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Expects ledrunner to have called ledall(0) just before. Step 14 matches no branch and so lights
// nothing.
void walkStep(int step)
{
  if (step < LED_COUNT) {
    if (set_led(step, 1) != 0)
      orvLog_error("Failed to set LED ON for LED [%d]", step);
  } else if (step == 12) {
    set_led(LED_PAIR, 1);
  } else if (step == 13) {
    ledall(1);
  }
}

// The walk child: every button press lights the next step, until the service writes to the pipe.
void ledrunner(void)
{
  // The write end went with the other descriptors the child does not need.
  mypipe[1] = -1;
  // The walk also runs when the device cannot be opened: it then waits on the pipe alone, and no
  // press can advance it.
  int dev = board_open(BOARD_DEVICE_NAME, O_RDWR);
  ledall(0);
  int step = 0;
  for (;;) {
    if (dev >= 0) {
      // The event is requested again on each turn, ahead of the wait.
      int mask = BOARD_EVENT_WPS_BUTTON;
      BOARD_IOCTL_PARMS parms;
      memset(&parms, 0, sizeof(parms));
      parms.string = (char *)&mask;
      parms.strLen = sizeof(mask);
      parms.result = -1;
      int ret = board_ioctl(dev, BOARD_IOCTL_SET_TRIGGER_EVENT, &parms);
      if (ret < 0)
        orvLog_error("Failed to set BOARD_IOCTL_SET_TRIGGER_EVENT, error:%d", ret);
    }
    fd_set rd;
    int n;
    do {
      // select overwrites the set, so it is filled again after an interruption.
      FD_ZERO(&rd);
      FD_SET(mypipe[0], &rd);
      if (dev >= 0)
        FD_SET(dev, &rd);
      // select needs the highest descriptor plus one, and either of the two may be the higher; dev
      // is -1 when it is not open.
      n = select((dev > mypipe[0] ? dev : mypipe[0]) + 1, &rd, NULL, NULL, NULL);
    } while (n < 0 && errno == EINTR);
    // Readable: the stop word, or the service is gone (end of file). Either way the walk ends.
    if (n < 0 || FD_ISSET(mypipe[0], &rd))
      _exit(0);
    if (dev >= 0 && FD_ISSET(dev, &rd)) {
      ledall(0);
      walkStep(walksequence[step]);
      // After the last entry, index 14, the walk starts again at 0.
      step = step == WALK_STEPS - 1 ? 0 : step + 1;
    }
    // Neither descriptor is watched during this pause, so a stop request may wait up to 300 ms
    // before the child sees it.
    sleepMs(WALK_PAUSE_MS);
  }
}

}  // namespace

int led_control(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  long v[2];
  if (numbers(request, v, 2) != 0) {
    report_error(reply, capacity);
    return 0;
  }
  if (set_led(v[0], v[1]) != 0) {
    orvLog_error("Failed to set LED [%d] to state [%d]", (int)v[0], (int)v[1]);
    report_error(reply, capacity);
    return 0;
  }
  report_ok(reply, capacity);
  return 0;
}

// Body of SETLEDON and SETLEDOFF: the LED index comes from the request, the state from the
// command.
static int led_switch(char *request, int len, char *reply, int capacity, int state)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  long v[1];
  if (numbers(request, v, 1) != 0) {
    report_error(reply, capacity);
    return 0;
  }
  if (set_led(v[0], state) != 0) {
    orvLog_error(state ? "Failed to set LED [%d] ON" : "Failed to set LED [%d] OFF", (int)v[0]);
    report_error(reply, capacity);
    return 0;
  }
  report_ok(reply, capacity);
  return 0;
}

int led_seton(char *r, int l, char *o, int c) { return led_switch(r, l, o, c, 1); }
int led_setoff(char *r, int l, char *o, int c) { return led_switch(r, l, o, c, 0); }

int led_set_allon(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  if (ledall(1) != 0)
    report_error(reply, capacity);
  else
    report_ok(reply, capacity);
  return 0;
}

int led_set_alloff(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  if (ledall(0) != 0)
    report_error(reply, capacity);
  else
    report_ok(reply, capacity);
  return 0;
}

int gpio_control(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  long v[2];
  if (numbers(request, v, 2) != 0) {
    report_error(reply, capacity);
    return 0;
  }
  // The first number is the GPIO identifier the driver expects, not an LED index; led_gpio is not
  // consulted.
  if (board_direct_gpio((int)v[0], (int)v[1]) != 0) {
    orvLog_error("GPIO set failed");
    report_error(reply, capacity);
    return 0;
  }
  report_ok(reply, capacity);
  return 0;
}

int led_startwalk(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  if (isrunning) {
    orvLog_error("LED process already running");
    report_error(reply, capacity);
    return 0;
  }
  if (pipe2(mypipe, O_CLOEXEC) < 0) {
    orvLog_error("Failed to create pipe");
    report_error(reply, capacity);
    return 0;
  }
  pid_t pid = factory_seams.fork();
  if (pid < 0) {
    orvLog_error("Failed to create child process");
    close(mypipe[0]);
    close(mypipe[1]);
    report_error(reply, capacity);
    return 0;
  }
  if (pid == 0) {
    factory_child_init(mypipe[0]);
    ledrunner();
  }
  if (close(mypipe[0]) < 0)
    orvLog_error("Failed to close Read Pipe, error: %s", strerror(errno));
  walkPid = pid;
  isrunning = TRUE;
  report_ok(reply, capacity);
  return 0;
}

int led_stopwalk(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  if (!isrunning) {
    orvLog_error("LED process not running");
    report_error(reply, capacity);
    return 0;
  }
  // Nine bytes are the word without its terminator. The child does not read them: that the pipe
  // became readable is signal enough.
  if (write(mypipe[1], "diediedie", 9) != 9) {
    orvLog_error("Failed to write TERMINATE command to socket, error:%s", strerror(errno));
    report_error(reply, capacity);
    return 0;
  }
  // The walk child itself: another child (a background test) ending first must not count.
  pid_t r;
  // Blocks until the child is gone and collects its exit status, so no zombie is left behind. An
  // interrupted wait is simply repeated.
  while ((r = waitpid(walkPid, NULL, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    orvLog_error("Failed to execute the TERMINATE command");
    report_error(reply, capacity);
    return 0;
  }
  orvLog_debug("Terminated the LED process");
  // Reset only after the child has been collected, so the next led_startwalk can overwrite the
  // pipe and process id without losing a running walk.
  close(mypipe[1]);
  mypipe[1] = -1;
  walkPid = -1;
  isrunning = FALSE;
  report_ok(reply, capacity);
  return 0;
}
