// Control commands, the group mode and the OMCI MIB reset.
#include "vaskd.h"

#include "orv.h"

#include <string.h>

namespace {

int g_groupMode = 0;  // 0 IANA, 1 FIRST IN

void printGroupMode()
{
  printf("\nMulticast Group Mode set to: %s\n", g_groupMode == 0 ? "IANA" : "FIRST IN");
  fflush(stdout);
}

}  // namespace

void vaskd_setMcastGroupMode(int mode)
{
  // A value outside 0 and 1 leaves the mode alone, and the mode in force is printed either way.
  if (mode >= 0 && mode < 2)
    g_groupMode = mode;
  printGroupMode();
}

int vaskd_get_mcast_group_mode(void) { return g_groupMode; }

void vaskd_handle_ctl_msg(const void *data, uint32_t len)
{
  const uint8_t *b = (const uint8_t *)data;
  uint32_t cmd = 0;
  // A block too short for its code reads as code 0, which no command has.
  if (b != nullptr && len >= 4)
    memcpy(&cmd, b, 4);
  switch (cmd) {
  case 1: vaskd_dump_obj_tree(); break;
  case 2: vaskd_display_mem_usage(); break;
  case 3:
    vaskd_display_mem_usage();
    vaskd_config_display(&router.igmp_config, &router.mld_config);
    printGroupMode();
    vaskd_dump_obj_tree();
    break;
  case 4: {
    uint8_t arg = (b != nullptr && len >= 5) ? b[4] : 0;
    vaskd_setMcastGroupMode(arg == 0 ? 0 : 1);
    break;
  }
  case 5: vaskd_config_display(&router.igmp_config, &router.mld_config); break;
  case 6: vaskd_reload(); break;
  default: orvLog_error("unrecognized control command 0x%x", cmd); break;
  }
}

// Answers with a bare header: source and destination are swapped, and the sequence number is
// repeated so the requester can match the reply.
int vaskd_omci_mib_reset_send_reply(const OrvMsgHeader *req)
{
  OrvMsgHeader reply;
  memset(&reply, 0, sizeof(reply));
  reply.type = ORV_MSG_OMCI_VASKD_MIB_RESET;
  reply.src = req->dst;
  reply.dst = req->src;
  reply.flags.all = ORV_MSG_FLAG_RESPONSE;
  reply.sequenceNumber = req->sequenceNumber;
  reply.next = nullptr;
  reply.wordData = 0;
  reply.dataLength = 0;
  OrvRet r = orvMsg_send(msgHandle, &reply);
  if (r != ORVRET_SUCCESS)
    orvLog_error("could not send out ORV_MSG_OMCI_VASKD_MIB_RESET, ret=%d", r);
  else
    orvLog_notice("sent out ORV_MSG_OMCI_VASKD_MIB_RESET from VASKD");
  return r;
}

int vaskd_omci_mib_reset_handler(const OrvMsgHeader *req)
{
  // The daemon's own state is cleared before the kernel side is told. If that message fails, no
  // reply goes out and the error is returned.
  vaskd_interface_cleanup(nullptr, 0, 1, VASKD_PROTO_BOTH);
  if (vaskd_netlink_send_mesg(VASKD_MSG_MC_CLEANUP, nullptr, 0) < 0) {
    orvLog_error("Error while sending clean up msg\n");
    return ORVRET_INTERNAL_ERROR;
  }
  return vaskd_omci_mib_reset_send_reply(req);
}
