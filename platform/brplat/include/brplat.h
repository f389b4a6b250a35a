/* The gateway kernel's bridge and WAN questions, answered on a kernel that lacks them.
 *
 * The gateway's kernel has two socket requests of its own, each on an ifreq naming a device,
 * with the answer in the first 16 bits of the request's data area:
 *   BRPLAT_SIOCGIFWAN    (0x89C2) is the device a WAN device?
 *   BRPLAT_SIOCGIFBRIDGE (0x89C3) is the device a bridge?
 * Here a bridge is a Linux bridge (its driver says "bridge", asked on the caller's socket, so the
 * answer is that of the socket's network namespace), and a WAN device is one the WAN side has
 * marked: the file /var/wan/devices/<name> under the root prefix exists. ovk writes the marks of
 * its DSL and Ethernet-WAN ports at start; the lab and tests write them the same way.
 * Every other request goes to the kernel unchanged (the classic bridge-control requests, port
 * list and bridge list, are the Linux bridge's own). */
#ifndef BRPLAT_H
#define BRPLAT_H

#ifdef __cplusplus
extern "C" {
#endif

#define BRPLAT_SIOCGIFWAN 0x89C2
#define BRPLAT_SIOCGIFBRIDGE 0x89C3

/* Folder of the WAN marks, below the root prefix. */
#define BRPLAT_WAN_DEVICES_DIR "/var/wan/devices"

/* Same contract as ioctl(2) on a socket: 0, or -1 with errno set. */
int brplat_ioctl(int fd, unsigned long request, void *arg);

/* Marks (on = 1) or unmarks a device as a WAN device; 0, or -1 (a name that is no device name). */
int brplat_mark_wan_device(const char *name, int on);

#ifdef __cplusplus
}
#endif
#endif
