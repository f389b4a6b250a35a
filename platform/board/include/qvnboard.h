/* The board device /dev/qvnboard: its request record, the requests the gateway's programs use,
 * and the one layer they reach it through. Where the device node exists the requests go to
 * the driver; elsewhere a board simulator answers them when the file BOARD_SIM_SETTING exists
 * under the root (see qvnboard_sim.h), and otherwise the open fails as without a device. */
#ifndef QVNBOARD_H
#define QVNBOARD_H

#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_DEVICE_NAME "/dev/qvnboard"
/* Present (any content) where the lab or a test wants the board simulator in place of a device. */
#define BOARD_SIM_SETTING "/etc/qvnboard/simulator"

typedef struct boardIoctParms {
  char *string;
  char *buf;
  int strLen;
  int offset;
  int action;
  int result;
} BOARD_IOCTL_PARMS;

#define BOARD_IOCTL_MAGIC 'B'
#define BOARD_IOCTL_FLASH_WRITE _IOWR(BOARD_IOCTL_MAGIC, 0, BOARD_IOCTL_PARMS)
#define BOARD_IOCTL_SET_TRIGGER_EVENT _IOWR(BOARD_IOCTL_MAGIC, 19, BOARD_IOCTL_PARMS)
#define BOARD_IOCTL_SET_GPIO _IOWR(BOARD_IOCTL_MAGIC, 26, BOARD_IOCTL_PARMS)

/* Actions of BOARD_IOCTL_FLASH_WRITE. */
#define SOFT_UNPROT 12
#define SOFT_WRITE_PROT 13

/* Bit 0 of the trigger event mask: the WPS button. */
#define BOARD_EVENT_WPS_BUTTON 0x1

/* As open(2), ioctl(2) and close(2) on the device. path is the device's well-known name; it is
 * put under the root like every path. The descriptor is close-on-exec. */
int board_open(const char *path, int flags);
int board_ioctl(int fd, unsigned long request, BOARD_IOCTL_PARMS *parms);
int board_close(int fd);

/* Test seam: replaces the three calls (NULL restores the device and simulator). */
typedef struct {
  int (*open)(const char *path, int flags);
  int (*ioctl)(int fd, unsigned long request, BOARD_IOCTL_PARMS *parms);
  int (*close)(int fd);
} BoardOps;
void board_setOps(const BoardOps *ops);

#ifdef __cplusplus
}
#endif
#endif
