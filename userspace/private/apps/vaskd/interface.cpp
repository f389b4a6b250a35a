// Clean-up of an interface's multicast state, and its removal.
#include "vaskd.h"

#include "orv.h"

#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Clears IFF_ALLMULTI again where the daemon set it.
void clearAllmulti(const vaskd_interface_obj *ifp)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  memcpy(ifr.ifr_name, ifp->name, strnlen(ifp->name, IFNAMSIZ - 1));
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags &= (short)~ifp->allmulti_set;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
}

void cleanProto(int proto, vaskd_interface_obj *ifp)
{
  if (ifp->direction == VASKD_DIR_DOWNSTREAM) {
    vaskd_group_obj **head = proto == VASKD_PROTO_MLD ? &ifp->mld_groups : &ifp->igmp_groups;
    while (*head != nullptr) {
      vaskd_group_obj *gp = *head;
      if (router.ops.drop_membership[proto])
        router.ops.drop_membership[proto](nullptr, gp);
      vaskd_group_destroy(proto, gp);
      if (*head == gp)
        break; // not removed: never loop on it
    }
  } else {
    vaskd_cleanup_memberships(ifp, proto);
  }
}

}  // namespace

void vaskd_cleanup_memberships(vaskd_interface_obj *upstream, int proto)
{
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    if (ifp->direction != VASKD_DIR_DOWNSTREAM || !(ifp->mode & VASKD_MODE_ROUTED))
      continue;
    for (vaskd_group_obj *gp = proto == VASKD_PROTO_MLD ? ifp->mld_groups : ifp->igmp_groups; gp; gp = gp->next)
      if (router.ops.drop_membership[proto])
        router.ops.drop_membership[proto](upstream, gp);
  }
}

void vaskd_interface_cleanup(vaskd_interface_obj *only, int remove, int notify, int proto)
{
  vaskd_interface_obj *next;
  for (vaskd_interface_obj *ifp = only ? only : router.interfaces; ifp; ifp = next) {
    next = only ? nullptr : ifp->next;
    if (remove || proto == VASKD_PROTO_IGMP || proto == VASKD_PROTO_BOTH)
      cleanProto(VASKD_PROTO_IGMP, ifp);
    if (remove || proto == VASKD_PROTO_MLD || proto == VASKD_PROTO_BOTH)
      cleanProto(VASKD_PROTO_MLD, ifp);
    if (remove || notify) {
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
      vaskd_igmp_krnl_proxy_del_vif(ifp, ifp->vif_index);
      vaskd_mld_krnl_proxy_del_mif(ifp->ifindex, ifp->mif_index);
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
