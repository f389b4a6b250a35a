// What one report's records ask of the bridge, ordered so that its joins go first.
#pragma once

#include <stdint.h>

struct vaskd_interface_obj;
struct vaskd_group_obj;
struct vaskd_pkt_info;

// Between hold and release (they nest) the removals of bridge entries and the queries of
// leaves are kept, and done at the release: removals first, then queries. A new entry of a
// group with a removal kept waits for that removal, so each entry sees its changes in order.
void vaskd_report_hold(void);
void vaskd_report_release(void);
// The group-and-source-specific query of a leave: now, or at the release when held.
void vaskd_leave_query(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, const uint8_t *src);
// One snooping change of a reporter (the snooping operation's arguments).
void vaskd_snooping_change(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, uint8_t action,
                           const vaskd_pkt_info *pkt, const void *src, const void *rep);
