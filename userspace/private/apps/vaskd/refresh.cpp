// The interface refresh: discovery into the interface records, protocol flags, the firewall
// openings of the upstream interfaces, VIFs and MIFs, the uplink indication and proxy mode.
#include "vaskd.h"

#include "orv.h"

#include <net/if.h>
#include <string.h>

// Brings the interface records, firewall rules and bridge settings in line with the interfaces now
// present and their configuration. vaskd_update_interface_info drives it: discovery fills the list
// in router, records not found again are dropped with their rules, and each remaining one gets its
// protocol flags and kernel interfaces. What was learned about the upstream side is then told to
// the snooping module and the downstream bridges. Firewall and bridge commands run through this
// pointer, which can be set to another runner.
vaskd_command_fn vaskd_command_runner = vaskd_exec_command;

int vaskd_exec_command(const char *const argv[])
{
  int status = 0;
  return prctl_runCommandBlockingWaitStatus(argv, "/dev/null", &status);
}

namespace {

// Each rule is an argument vector, never a shell line: interface names come from the kernel's
// list and may hold any character a shell would read.
enum Rule { FORWARD4, PREROUTING4, FORWARD6, INPUT_IGMP, INPUT_MLD };

// Builds and runs one rule command. Inserting INPUT_MLD for eth0 gives: ip6tables -t filter -I
// INPUT 1 -i eth0 -p icmpv6 --icmpv6-type 130 -j ACCEPT.
void runRule(Rule rule, bool insert, const char *name)
{
  const char *op = insert ? "-I" : "-D";
  const char *tool = "iptables", *table = "filter", *chain = "FORWARD";
  // These defaults are the whole of FORWARD4; the other cases change only what differs, and null
  // entries are left out of the command.
  const char *match[6] = {"-d", "224.0.0.0/4", nullptr, nullptr, nullptr, nullptr};
  switch (rule) {
  case FORWARD4: break;
  case PREROUTING4:
    table = "nat";
    chain = "PREROUTING";
    break;
  case FORWARD6:
    tool = "ip6tables";
    match[1] = "FF00::0/8";
    break;
  case INPUT_IGMP:
    chain = "INPUT";
    match[0] = "-p";
    match[1] = "2";
    break;
  case INPUT_MLD:
    tool = "ip6tables";
    chain = "INPUT";
    match[0] = "-p";
    match[1] = "icmpv6";
    match[2] = "--icmpv6-type";
    match[3] = "130";
    break;
  }
  // The longest command, an inserted INPUT_MLD, takes 14 arguments and the closing null.
  const char *argv[20];
  int n = 0;
  argv[n++] = tool;
  argv[n++] = "-t";
  argv[n++] = table;
  argv[n++] = op;
  argv[n++] = chain;
  // The position belongs to the insert alone; a delete finds its rule by the specification, which
  // must therefore match the inserted one exactly.
  if (insert)
    argv[n++] = "1";
  argv[n++] = "-i";
  argv[n++] = name;
  for (const char *m : match)
    if (m != nullptr)
      argv[n++] = m;
  argv[n++] = "-j";
  argv[n++] = "ACCEPT";
  argv[n] = nullptr;
  // The result is ignored: deleting a rule that is not there fails as a matter of course, as on
  // the first refresh.
  vaskd_command_runner(argv);
}

// Delete, then insert at the head: one copy of the rule at the top of its chain however often
// the refresh runs.
void openRule(Rule rule, const char *name)
{
  runRule(rule, false, name);
  runRule(rule, true, name);
}

void closeRule(Rule rule, const char *name) { runRule(rule, false, name); }

void proxyMode(const char *sub, const vaskd_interface_obj *ifp, int on)
{
  // One byte longer than the field and zeroed, so the name is terminated even when it fills the
  // whole field.
  char name[VASKD_IFNAME_LEN + 1] = {};
  memcpy(name, ifp->name, VASKD_IFNAME_LEN);
  const char *argv[] = {"brctl", sub, name, on ? "1" : "0", nullptr};
  vaskd_command_runner(argv);
}

// An all-zero address stands for no IPv6 address.
bool hasIpv6(const vaskd_interface_obj *ifp)
{
  static const uint8_t zero[16] = {};
  return memcmp(ifp->ipv6_addr, zero, 16) != 0;
}

// Forgets interfaces that discovery no longer found, with their state and rules.
void removeUnseen()
{
  vaskd_interface_obj *next;
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = next) {
    // Read before the clean-up, after which the record can no longer be used.
    next = ifp->next;
    // A record that was found but has no mode is dropped like one that was not found.
    if (ifp->seen && ifp->mode != 0)
      continue;
    // The clean-up releases the record: its name is kept for the rules.
    char name[VASKD_IFNAME_LEN + 1] = {};
    memcpy(name, ifp->name, VASKD_IFNAME_LEN);
    vaskd_interface_cleanup(ifp, 1, 1, VASKD_PROTO_BOTH);
    closeRule(FORWARD4, name);
    closeRule(PREROUTING4, name);
    closeRule(FORWARD6, name);
    closeRule(INPUT_IGMP, name);
  }
}

}  // namespace

// May run again and again: flags are rebuilt and rules replaced rather than added to. The order
// matters, since stale records must be gone before the flags are worked out, and the flags must be
// complete before the bridges are told.
void vaskd_update_interface_info(void)
{
  // removeUnseen goes by this mark, so it is cleared on all records before discovery runs.
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next)
    ifp->seen = 0;

  vaskd_ifinfo *list = vaskd_get_ifinfo(IFF_MULTICAST, IFF_LOOPBACK);
  for (vaskd_ifinfo *r = list; r; r = r->next)
    vaskd_interface_add(r->ipv4, r->ipv6, r->name, r->ifindex, r->mode);
  vaskd_free_ifinfo(list);

  removeUnseen();

  bool upstream = false, igmpProxy = false, mldProxy = false;
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    char name[VASKD_IFNAME_LEN + 1] = {};
    memcpy(name, ifp->name, VASKD_IFNAME_LEN);
    bool routed = (ifp->mode & VASKD_MODE_ROUTED) != 0;
    // Starting from zero makes a protocol that is no longer configured lose its flag.
    ifp->proto_flags = 0;
    if (ifp->direction == VASKD_DIR_UPSTREAM) {
      if (vaskd_mcast_interface_lookup(name, VASKD_PROTO_IGMP)) {
        ifp->proto_flags |= VASKD_IPV4_MCAST_ENABLE;
        // The forwarding and NAT rules concern routed interfaces only, while the INPUT rules
        // further down do not depend on the mode.
        if (routed) {
          openRule(FORWARD4, name);
          openRule(PREROUTING4, name);
        }
      } else {
        vaskd_interface_cleanup(ifp, 0, 1, VASKD_PROTO_IGMP);
        if (routed) {
          closeRule(FORWARD4, name);
          closeRule(PREROUTING4, name);
        }
      }
      if (vaskd_mcast_interface_lookup(name, VASKD_PROTO_MLD)) {
        ifp->proto_flags |= VASKD_IPV6_MCAST_ENABLE;
        if (routed)
          openRule(FORWARD6, name);
      } else {
        vaskd_interface_cleanup(ifp, 0, 1, VASKD_PROTO_MLD);
        if (routed)
          closeRule(FORWARD6, name);
      }
      // Proxying needs the configuration and an IPv4 address. With the first but not the second,
      // neither branch runs and the proxy flag stays clear.
      if (!vaskd_upstream_interface_lookup(name, VASKD_PROTO_IGMP)) {
        vaskd_interface_cleanup(ifp, 0, 0, VASKD_PROTO_IGMP);
        closeRule(INPUT_IGMP, name);
      } else if (ifp->ipv4_addr != 0) {
        ifp->proto_flags |= VASKD_IGMP_PROXY_ENABLE;
        openRule(INPUT_IGMP, name);
        igmpProxy = true;
      }
      if (!vaskd_upstream_interface_lookup(name, VASKD_PROTO_MLD)) {
        vaskd_interface_cleanup(ifp, 0, 0, VASKD_PROTO_MLD);
        closeRule(INPUT_MLD, name);
      } else if (hasIpv6(ifp)) {
        ifp->proto_flags |= VASKD_MLD_PROXY_ENABLE;
        openRule(INPUT_MLD, name);
        mldProxy = true;
      }
      // Set for any upstream interface, whether or not a protocol is enabled on it; the uplink
      // indication reports just this.
      upstream = true;
    } else {
      if (vaskd_downstream_interface_lookup(name, VASKD_PROTO_IGMP))
        ifp->proto_flags |= VASKD_IGMP_SNOOPING_ENABLE;
      else
        vaskd_interface_cleanup(ifp, 0, 1, VASKD_PROTO_IGMP);
      if (vaskd_downstream_interface_lookup(name, VASKD_PROTO_MLD))
        ifp->proto_flags |= VASKD_MLD_SNOOPING_ENABLE;
      else
        vaskd_interface_cleanup(ifp, 0, 1, VASKD_PROTO_MLD);
    }
    if (ifp->ipv4_addr != 0)
      vaskd_igmp_krnl_proxy_add_vif(ifp, &ifp->vif_index);
    // A downstream interface gets its MIF even without an IPv6 address, whereas a VIF above
    // requires an IPv4 address.
    if (hasIpv6(ifp) || ifp->direction == VASKD_DIR_DOWNSTREAM)
      vaskd_mld_krnl_proxy_add_mif(ifp->ifindex, &ifp->mif_index);
  }

  uint32_t uplink = upstream ? 1 : 0;
  if (vaskd_netlink_send_mesg(VASKD_MSG_UPLINK_INDICATION, &uplink, sizeof(uplink)) < 0)
    orvLog_error("Error sending uplink indication\n");

  // A separate pass, because igmpProxy is final only after every interface was visited: a bridge
  // listed ahead of the upstream interface would otherwise be told 0.
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next)
    if (ifp->direction == VASKD_DIR_DOWNSTREAM)
      proxyMode("enableproxymode", ifp, igmpProxy);
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next)
    if (ifp->direction == VASKD_DIR_DOWNSTREAM)
      proxyMode("mldenableproxymode", ifp, mldProxy);

  // Last, so that the query processing sees the new flags and indexes.
  vaskd_process_query_timer(nullptr);
}
