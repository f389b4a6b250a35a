// Interface records: adding and updating them, cleaning their multicast state, removing them.
#include "vaskd.h"

#include "orv.h"

#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Clears IFF_ALLMULTI again where the daemon set it.
void clearAllmulti(const vaskd_interface_obj *ifp)
{
  // A negative value means that the flags could not be read, and writing back a mask of it would
  // corrupt them.
  int flags = vaskd_get_interface_flags(ifp->name);
  // allmulti_set is either 0 or IFF_ALLMULTI, so no other flag can be lost: 0x1243 becomes 0x1043.
  if (flags >= 0)
    vaskd_set_interface_flags(ifp->name, flags & ~(int)ifp->allmulti_set);
}

// Ends one protocol's multicast state on ifp. A downstream interface loses its groups; an upstream
// one has its kernel memberships dropped while the groups on the bridges remain.
void cleanProto(int proto, vaskd_interface_obj *ifp)
{
  if (ifp->direction == VASKD_DIR_DOWNSTREAM) {
    vaskd_group_obj **head = proto == VASKD_PROTO_MLD ? &ifp->mld_groups : &ifp->igmp_groups;
    // Takes the head afresh on each pass, because destroying a group unlinks it and frees the
    // memory that a saved next pointer would come from.
    while (*head != nullptr) {
      vaskd_group_obj *gp = *head;
      // Must precede the destroy, since the drop reads the group's address and owner. With a null
      // interface, vaskd_krnl_drop_membership keeps the upstream membership while another bridge
      // still has the group.
      if (router.ops.drop_membership[proto])
        router.ops.drop_membership[proto](nullptr, gp);
      vaskd_group_destroy(proto, gp);
      if (*head == gp)
        break;  // not removed: never loop on it
    }
  } else {
    vaskd_cleanup_memberships(ifp, proto);
  }
}

}  // namespace

// Drops upstream memberships for the groups held on downstream interfaces. A given upstream limits
// the drop to that interface; null stands for all upstreams and then counts routed bridges only.
// The group records are left in place.
void vaskd_cleanup_memberships(vaskd_interface_obj *upstream, int proto)
{
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    // For a given upstream interface every bridge counts: one that the same refresh has just
    // found bridged joined on it while it was routed, and a drop of what was never joined is
    // refused harmlessly.
    if (ifp->direction != VASKD_DIR_DOWNSTREAM || (upstream == nullptr && !(ifp->mode & VASKD_MODE_ROUTED)))
      continue;
    for (vaskd_group_obj *gp = proto == VASKD_PROTO_MLD ? ifp->mld_groups : ifp->igmp_groups; gp; gp = gp->next)
      if (router.ops.drop_membership[proto])
        router.ops.drop_membership[proto](upstream, gp);
  }
}

// Works on one interface, or on the whole list when only is null. remove cleans both protocols
// whatever proto says, and frees the record, so a caller must not use its pointer afterwards.
void vaskd_interface_cleanup(vaskd_interface_obj *only, int remove, int notify, int proto)
{
  vaskd_interface_obj *next;
  for (vaskd_interface_obj *ifp = only ? only : router.interfaces; ifp; ifp = next) {
    // Read before the body, which may free ifp.
    next = only ? nullptr : ifp->next;
    // The cleaning has to run while ifp is still linked, as the membership walks find upstream
    // interfaces through router.interfaces.
    if (remove || proto == VASKD_PROTO_IGMP || proto == VASKD_PROTO_BOTH)
      cleanProto(VASKD_PROTO_IGMP, ifp);
    if (remove || proto == VASKD_PROTO_MLD || proto == VASKD_PROTO_BOTH)
      cleanProto(VASKD_PROTO_MLD, ifp);
    if (remove || notify) {
      // The message is the fixed-length name followed by a 4-byte protocol in host byte order; a
      // removal reports both protocols.
      uint8_t payload[VASKD_IFNAME_LEN + 4];
      memcpy(payload, ifp->name, VASKD_IFNAME_LEN);
      uint32_t p = remove ? VASKD_PROTO_BOTH : (uint32_t)proto;
      memcpy(payload + VASKD_IFNAME_LEN, &p, 4);
      if (vaskd_netlink_send_mesg(VASKD_MSG_IF_CHANGE, payload, sizeof(payload)) < 0)
        orvLog_error("Error while sending ifchange msg\n");
    }
    if (remove) {
      if (ifp->allmulti_set)
        clearAllmulti(ifp);
      // Uses the slots stored in the record, so it has to come before the free. An interface
      // without a slot is passed over by the range checks in both calls.
      vaskd_igmp_krnl_proxy_del_vif(ifp, ifp->vif_index);
      vaskd_mld_krnl_proxy_del_mif(ifp->ifindex, ifp->mif_index);
      // Walking the links rather than the records lets the first entry be removed like any other.
      for (vaskd_interface_obj **pp = &router.interfaces; *pp; pp = &(*pp)->next) {
        if (*pp == ifp) {
          *pp = ifp->next;
          break;
        }
      }
      vaskd_free(INTERFACE_OBJ, ifp);
    }
  }
}

// Refreshes a record from the system's view. ipv4 and ipv6 point at socket addresses, not bare
// addresses, and null means there is none.
int vaskd_interface_update(vaskd_interface_obj *ifp, const void *ipv4, const void *ipv6, const char *name,
                           uint16_t ifindex, uint32_t mode)
{
  VASKD_CHECK(ifp != NULL, 0);
  // Cleared first so that a shorter name keeps no tail of the old one; the whole fixed-length
  // field is also what goes into the change messages.
  memset(ifp->name, 0, VASKD_IFNAME_LEN);
  if (name != nullptr)
    memcpy(ifp->name, name, strnlen(name, VASKD_IFNAME_LEN));
  ifp->ifindex = ifindex;
  ifp->mode = mode;
  // Depends on the name just copied. Bridges are downstream, everything else is upstream.
  ifp->direction = vaskd_is_bridge_interface(ifp->name) == 1 ? VASKD_DIR_DOWNSTREAM : VASKD_DIR_UPSTREAM;

  uint32_t v4 = 0;
  // The address in a sockaddr_in follows 2 bytes of family and 2 of port.
  if (ipv4 != nullptr)
    memcpy(&v4, (const uint8_t *)ipv4 + 4, 4);
  if (v4 != 0) {
    ifp->igmp_querier = 1;
    ifp->ipv4_addr = v4;
    vaskd_igmp_interface_init(ifp);
  }

  static const uint8_t zero16[16] = {};
  const uint8_t *v6 = ipv6 != nullptr ? (const uint8_t *)ipv6 + offsetof(sockaddr_in6, sin6_addr) : zero16;
  // A bridge gets its MLD settings even without an IPv6 address, and ipv6_addr is then all zeros.
  // An upstream interface needs a real address.
  if (memcmp(v6, zero16, 16) != 0 || ifp->direction == VASKD_DIR_DOWNSTREAM) {
    const vaskd_mld_config &c = router.mld_config;
    ifp->mld_querier = c.is_querier;
    // Any configured version other than 2 counts as 1.
    ifp->mld_version = c.default_version == 2 ? 2 : 1;
    ifp->mld_query_interval = c.query_interval;
    ifp->mld_query_resp_interval = c.query_resp_interval;
    ifp->mld_robustness = c.robustness;
    memcpy(ifp->ipv6_addr, v6, 16);
    vaskd_mld_interface_init(ifp);
  }

  // IFF_ALLMULTI that this daemon set stays recorded, so that removal clears it again even
  // after later refreshes found it already set.
  uint16_t ours = ifp->allmulti_set;
  ifp->allmulti_set = 0;
  int flags = vaskd_get_interface_flags(ifp->name);
  if (flags >= 0 && !(flags & IFF_ALLMULTI)) {
    vaskd_set_interface_flags(ifp->name, flags | IFF_ALLMULTI);
    // Reads the flags back, so the bit is recorded as the daemon's only if it really took effect.
    int now = vaskd_get_interface_flags(ifp->name);
    if (now >= 0 && (now & IFF_ALLMULTI))
      ifp->allmulti_set = IFF_ALLMULTI;
    else
      orvLog_error("Could not set IFF_ALLMULTI for %s", ifp->name);
  } else if (flags >= 0 && ours != 0) {
    // The bit was already set and an earlier refresh recorded it as the daemon's, so the record is
    // kept. If ours is 0, someone else set it and removal leaves it alone.
    ifp->allmulti_set = ours;
  }
  ifp->seen = 1;
  return 1;
}

// The interface index identifies a record, so a known index is updated in place, even under a new
// name. Returns null when no record can be created or a change message cannot be sent.
vaskd_interface_obj *vaskd_interface_add(const void *ipv4, const void *ipv6, const char *name, uint16_t ifindex,
                                         uint32_t mode)
{
  orvLog_notice("Adding if: %s with idx %d\n", name, ifindex);
  vaskd_interface_obj *ifp = vaskd_interface_lookup_index(ifindex);
  if (ifp == nullptr) {
    ifp = vaskd_interface_create();
    if (ifp == nullptr)
      return nullptr;
    ifp->next = router.interfaces;
    router.interfaces = ifp;
  } else if (ifp->direction != VASKD_DIR_DOWNSTREAM && ifp->mode != mode) {
    // Goes out while the record still has its old name and mode. This message carries the name
    // alone, without the protocol field that vaskd_interface_cleanup adds.
    if (vaskd_netlink_send_mesg(VASKD_MSG_IF_CHANGE, ifp->name, VASKD_IFNAME_LEN) < 0) {
      orvLog_error("Error while sending ifchange msg\n");
      return nullptr;
    }
  }
  vaskd_interface_update(ifp, ipv4, ipv6, name, ifindex, mode);
  return ifp;
}
