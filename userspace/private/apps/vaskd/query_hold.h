// Leave queries held back while one report's records are applied.
#pragma once

#include <stdint.h>

struct vaskd_interface_obj;
struct vaskd_group_obj;

// Between hold and release (they nest) a leave's query is kept and sent at the release.
void vaskd_queries_hold(void);
void vaskd_queries_release(void);
// The group-and-source-specific query of a leave: now, or at the release when held.
void vaskd_leave_query(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, const uint8_t *src);
