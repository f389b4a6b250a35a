// The kit shell's command lines as a local client sends them over the shell
// socket: at most 256 bytes a message, the last byte dropped.
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "phy_drivers.h"
#include "uvo.h"
#include "vyt.h"
#include "vyt_shell.h"
#include "zek_sim.h"

namespace {

char g_root[] = "/tmp/zek-fuzz.XXXXXX";

int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }
void removeRoot() { nftw(g_root, removeEntry, 8, FTW_DEPTH | FTW_PHYS); }

int sink(const char *line)
{
  // Every output line is a terminated string of bounded length.
  if (strlen(line) >= 512)
    __builtin_trap();
  return 0;
}

// One switch with the default board, brought up as the daemon does.
void setUp()
{
  if (mkdtemp(g_root) == nullptr)
    abort();
  atexit(removeRoot);
  setenv("ORV_ROOT", g_root, 1);
  static const phy_driver_t *const drivers[] = {&qvnp380_drv, &qvn_generic_drv, nullptr};
  vyt_dev_id_t id = {0x0143, VYT_K710_DEVICE_ID, 0, {0, 0, 0}};
  vyt_dev_bus_t bus = {nullptr, {0, 0, 0}, linux_user_ubus_read, linux_user_ubus_write};
  if (vyt_dev_create_id(0, &id, &bus, VYT_DEV_BUS_UBUS | VYT_DEV_F_SWITCH) != 0)
    abort();
  uvo_phy_probe_init(uvo_phy_probe_default, drivers);
  qvnk710_a0_uvo_attach(0);
  qvnk710_a0_uvo_init(0);
  vyt_shell_init();
  vyt_shell_add_kolo_core_cmds();
  uvo_shell_add_uvo_cmds();
  vyt_printhook = sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 1)
    return 0;
  char buf[256];
  size_t n = size < sizeof(buf) ? size : sizeof(buf);
  memcpy(buf, data, n);
  buf[n - 1] = '\0';
  vyt_shell_unit_set(0);
  vyt_shell_execute(buf);
  return 0;
}
