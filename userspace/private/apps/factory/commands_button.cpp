// The WPS button: wait up to a time-out for a press.
#include "factory.h"

#include "qvnboard.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#define BUTTON_TIMEOUT_MAX_MS 5000

int button_get(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  char *param = factory_param1(request, reply, capacity);
  if (param == NULL)
    return 0;
  // Compared unsigned: a negative time-out is out of range as well.
  unsigned long timeout = (unsigned long)strtol(param, NULL, 10);
  if (timeout > BUTTON_TIMEOUT_MAX_MS) {
    orvLog_error("Timeout out of range");
    report_error(reply, capacity);
    return 0;
  }
  bool pressed = false;
  int fd = board_open(BOARD_DEVICE_NAME, O_RDWR);
  if (fd >= 0) {
    int mask = BOARD_EVENT_WPS_BUTTON;
    BOARD_IOCTL_PARMS parms;
    memset(&parms, 0, sizeof(parms));
    parms.string = (char *)&mask;
    parms.strLen = sizeof(mask);
    parms.result = -1;
    if (board_ioctl(fd, BOARD_IOCTL_SET_TRIGGER_EVENT, &parms) >= 0 && parms.result >= 0) {
      int n;
      do {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        struct timeval tv = {(time_t)(timeout / 1000), (suseconds_t)((timeout % 1000) * 1000)};
        n = select(fd + 1, &rd, NULL, NULL, &tv);
      } while (n < 0 && errno == EINTR);
      pressed = n > 0;
    }
    board_close(fd);
  }
  if (!pressed) {
    orvLog_error("WPS key not pressed");
    report_error(reply, capacity);
    return 0;
  }
  report_string(reply, capacity, "1");
  return 0;
}
