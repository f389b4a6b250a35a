// The daemon: router record, the select loop, bus messages, signals and shutdown.
#include "vaskd.h"

#include "orv.h"
#include "snoop.h"
#include "orv_owners.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// Holds the daemon's shared state and runs everything on one select loop. vaskd_router_init
// prepares sockets, hooks, signals and the bus, and must come before vaskd_run. Each pass of the
// loop waits until a descriptor is ready or the next timer is due, then handles signals, kernel
// messages, bus messages and multicast sockets, and finally the expired timers. As handlers run
// one after another, the router record needs no lock. The loop ends when the exit flag is set by a
// terminate message or a lost bus connection, while a signal cleans up and exits the process
// directly.
vaskd_router router;
void *tmrHandle = nullptr;
void *msgHandle = nullptr;
int vaskd_msg_fd = -1;
int vaskd_exit_flag = 0;
int vaskd_query_ticks = 0;

namespace {

constexpr char kShutdownMarker[] = "/tmp/pivd_shutdown_in_progress";

// A signal only records itself and wakes the loop; the clean-up runs on the loop, where it
// may allocate, log and talk to the kernel safely.
volatile sig_atomic_t g_signal = 0;
int g_wakePipe[2] = {-1, -1};

void onSignal(int sig)
{
  // Set before the write, so the loop finds the signal recorded when the pipe wakes it.
  g_signal = sig;
  if (g_wakePipe[1] >= 0) {
    // write may change errno under the code the signal interrupted, so the value is put back.
    int saved = errno;
    char c = 1;
    ssize_t n = write(g_wakePipe[1], &c, 1);
    (void)n;
    errno = saved;
  }
}

void installSignals()
{
  // Both ends are non-blocking so that a full pipe can't hang the handler. The pipe is made before
  // the handlers are installed; if that fails, both ends are -1 and the handler and the loop skip
  // them.
  if (g_wakePipe[0] < 0 && pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    g_wakePipe[0] = g_wakePipe[1] = -1;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGUSR1, SIGABRT, SIGTERM, SIGHUP})
    sigaction(sig, &sa, nullptr);
  signal(SIGINT, SIG_IGN);
  // Writing to a closed connection then returns an error instead of killing the daemon.
  signal(SIGPIPE, SIG_IGN);
}

void replyResult(const OrvMsgHeader *msg)
{
  OrvRet r = orvMsg_sendReply(msgHandle, msg, ORVRET_SUCCESS);
  if (r != ORVRET_SUCCESS)
    orvLog_error("send response for msg 0x%x failed, ret=%d", msg->type, r);
}

void dispatch(const OrvMsgOwner &msg)
{
  switch (msg->type) {
  case ORV_MSG_VASKD_RELOAD:
    orvLog_debug("received ORV_MSG_VASKD_RELOAD\n");
    vaskd_reload();
    break;
  case ORV_MSG_VASKD_CTL: vaskd_handle_ctl_msg(msg.data(), msg->dataLength); break;
  case ORV_MSG_TERMINATE: {
    OrvRet r = orvMsg_sendReply(msgHandle, msg.get(), ORVRET_SUCCESS);
    if (r != ORVRET_SUCCESS)
      orvLog_error("MSG_TERMINATE response failed, ret=%d", r);
    vaskd_exit_flag = 1;
    break;
  }
  case ORV_MSG_SET_LOG_LEVEL:
    orvLog_setLevel((OrvLogLevel)msg->wordData);
    replyResult(msg.get());
    break;
  case ORV_MSG_SET_LOG_DESTINATION:
    orvLog_setDestination((OrvLogDestination)msg->wordData);
    replyResult(msg.get());
    break;
  case ORV_MSG_OMCI_VASKD_MIB_RESET: vaskd_omci_mib_reset_handler(msg.get()); break;
  default: orvLog_error("unrecognized msg 0x%x", msg->type); break;
  }
}

}  // namespace

// Fills the hook table with index 0 for IPv4 and IGMP, and index 1 for IPv6 and MLD. Clearing it
// first leaves unset hooks null, which callers in the tree and timer code test for.
void vaskd_fill_operations(vaskd_operations *ops)
{
  memset(ops, 0, sizeof(*ops));
  ops->compare_addr[0] = vaskd_compare_ipv4_addr;
  ops->compare_addr[1] = vaskd_compare_ipv6_addr;
  ops->chg_mfc[0] = vaskd_igmp_krnl_proxy_chg_mfc;
  ops->chg_mfc[1] = vaskd_mld_krnl_proxy_chg_mfc;
  ops->update_snooping[0] = vaskd_igmp_update_snooping_info;
  ops->update_snooping[1] = vaskd_mld_update_snooping_info;
  ops->update_rep_timer[0] = vaskd_igmp_update_rep_timer;
  ops->update_rep_timer[1] = vaskd_mld_update_rep_timer;
  ops->update_src_timer[0] = vaskd_igmp_update_source_timer;
  ops->update_src_timer[1] = vaskd_mld_update_source_timer;
  ops->update_ssm_filters[0] = vaskd_igmp_krnl_update_ssm_filters;
  ops->update_ssm_filters[1] = vaskd_mld_krnl_update_ssm_filters;
  ops->leave_query[0] = vaskd_igmp_leave_membership_query;
  ops->leave_query[1] = vaskd_mld_leave_membership_query;
  ops->compute_upstream_filter[0] = vaskd_igmp_update_upstream_ssm;
  ops->compute_upstream_filter[1] = vaskd_mld_update_upstream_ssm;
  ops->admission[0] = vaskd_igmp_admission_control;
  ops->admission[1] = vaskd_mld_admission_control;
  ops->drop_membership[0] = vaskd_igmp_krnl_drop_membership;
  ops->drop_membership[1] = vaskd_mld_krnl_drop_membership;
}

int vaskd_router_init(void)
{
  orvLog_initWithName(EID_VASKD, "vaskd");
  orvLog_setLevel(LOG_LEVEL_ERR);

  router.interfaces = nullptr;
  router.vif_bitmap = 0;
  router.igmp_sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_IGMP);
  // Not fatal: the descriptor stays negative and the loop leaves it out, so the other protocol can
  // still work.
  if (router.igmp_sock < 0)
    orvLog_error("error opening ipv4 socket\n");

  // Marks the channel as closed, so the loop does not mistake descriptor 0 for it.
  router.netlink_sock = -1;
  vaskd_fill_operations(&router.ops);

  router.icmpv6_sock = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (router.icmpv6_sock < 0)
    orvLog_error("error opending ipv6 socket\n");

  // setsid fails when the process already leads a process group, so the daemon must be started as
  // a forked child or in another way that avoids this.
  if (setsid() < 0) {
    orvLog_error("could not detach from terminal");
    exit(-1);
  }
  installSignals();
  vaskd_init_mem_utility();
  if (orvMsg_initWithFlags(EID_VASKD, 0, &msgHandle) != ORVRET_SUCCESS) {
    orvLog_error("vaskd orvMsg_init() failed");
    exit(1);
  }
  orvMsg_getEventHandle(msgHandle, &vaskd_msg_fd);
  return 0;
}

void vaskd_reload(void)
{
  vaskd_config_read(&router.igmp_config, &router.mld_config);
  vaskd_update_interface_info();
}

void vaskd_run(void)
{
  vaskd_netlink_send_registration();
  vaskd_exit_flag = 0;
  // A daemon that starts again after a crash finds the bridge entries of its predecessor,
  // which nobody would remove, and hosts that report only when asked: it clears the entries,
  // takes its interfaces now and queries at once (the refresh ends with the query tick).
  snoop_flush();
  vaskd_update_interface_info();
  while (!vaskd_exit_flag)
    vaskd_input_run();
}

// Makes one pass of the loop. Pending work is handled in a fixed order, and timers run last, so a
// report that has just arrived can refresh a membership before its timer is looked at.
void vaskd_input_run(void)
{
  UINT32 ms = ORV_TMR_NO_EVENT;
  if (orvTmr_getTimeToNextEvent(tmrHandle, &ms) != ORVRET_SUCCESS)
    ms = ORV_TMR_NO_EVENT;
  // Waking 10 ms late means the event is due by the time the timers run. The bound prevents
  // wrap-around: 0xFFFFFFF6 + 10 would become 0 and turn the wait into a busy loop.
  if (ms < 0xFFFFFFF5u)
    ms += 10;

  fd_set rd;
  FD_ZERO(&rd);
  int maxFd = -1;
  for (int fd : {router.netlink_sock, vaskd_msg_fd, router.igmp_sock, router.icmpv6_sock, g_wakePipe[0]}) {
    // FD_SET on a descriptor that is negative or not below FD_SETSIZE would write outside the set.
    if (fd >= 0 && fd < FD_SETSIZE) {
      FD_SET(fd, &rd);
      if (fd > maxFd)
        maxFd = fd;
    }
  }
  timeval tv;
  tv.tv_sec = ms / 1000;
  // The remainder is in milliseconds and tv_usec in microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = (ms % 1000) * 1000;
  int n = select(maxFd + 1, &rd, nullptr, nullptr, &tv);
  // Checked whatever select returned, because a signal may also end it with an error. A signal
  // that lands just before select is not missed: its byte in the pipe makes select return at once.
  if (g_signal != 0)
    vaskd_signal(g_signal);
  // On an error the contents of rd are undefined, so it is read only for a positive count.
  if (n > 0) {
    if (router.netlink_sock >= 0 && FD_ISSET(router.netlink_sock, &rd))
      vaskd_netlink_recv_mesg();
    if (vaskd_msg_fd >= 0 && FD_ISSET(vaskd_msg_fd, &rd))
      vaskd_process_orv_msg();
    if (router.igmp_sock >= 0 && FD_ISSET(router.igmp_sock, &rd))
      vaskd_drain_message(router.igmp_sock);
    if (router.icmpv6_sock >= 0 && FD_ISSET(router.icmpv6_sock, &rd))
      vaskd_drain_message(router.icmpv6_sock);
  }
  if (vaskd_exit_flag)
    return;
  orvTmr_executeExpiredEvents(tmrHandle);
}

// Takes messages with a zero timeout until none is left, so one wake-up handles the whole queue
// and the loop is never blocked here.
void vaskd_process_orv_msg(void)
{
  for (;;) {
    OrvMsgOwner msg;
    OrvRet r = orvMsg_receiveWithTimeout(msgHandle, msg.out(), 0);
    if (r == ORVRET_SUCCESS) {
      dispatch(msg);
      continue;
    }
    if (r == ORVRET_DISCONNECTED) {
      // The marker file only silences the error during a planned shutdown; the daemon stops in
      // both cases.
      if (!orvFil_isFilePresent(kShutdownMarker))
        orvLog_error("lost connection to pivd, exiting now.");
      vaskd_exit_flag = 1;
    }
    return;
  }
}

// Reads one datagram and discards it. Left unread, it would keep the socket readable and make
// select return at once on every pass. A netlink_buf, when set, must hold at least 2048 bytes, and
// its previous contents are overwritten.
void vaskd_drain_message(int sock)
{
  static uint8_t scratch[2048];
  uint8_t *buf = router.netlink_buf ? router.netlink_buf : scratch;
  // 16 bytes of source address: what the IPv4 socket gives; longer IPv6 addresses are cut.
  uint8_t from[16];
  socklen_t fromLen = sizeof(from);
  if (recvfrom(sock, buf, 2048, MSG_DONTWAIT, (sockaddr *)from, &fromLen) < 0)
    orvLog_debug("error while draining socket\n");
}

// Runs on the loop, not in the signal handler, and does not return.
void vaskd_signal(int sig)
{
  (void)sig;
  vaskd_shutdown();
  exit(0);
}

void vaskd_shutdown(void) { vaskd_interface_cleanup(nullptr, 1, 1, VASKD_PROTO_BOTH); }

void vaskd_cleanup(void)
{
  // The signal path does not pass through here: vaskd_signal exits right after vaskd_shutdown.
  orvTmr_cleanup(&tmrHandle);
  orvMsg_cleanup(&msgHandle);
}
