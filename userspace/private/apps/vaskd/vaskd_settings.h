/* vaskd's settings: what the configuration file sets, and the interface lists it names. */
#ifndef VASKD_SETTINGS_H
#define VASKD_SETTINGS_H

#include "vaskd_common.h"

struct vaskd_igmp_config {
  uint8_t default_version;
  uint32_t query_interval;
  uint32_t query_resp_interval;
  uint32_t lmqi;
  uint32_t robustness;
  uint32_t max_groups;
  uint32_t max_sources;
  uint32_t max_members;
  uint8_t fast_leave;
  uint32_t startup_query_interval;
  uint32_t startup_query_count;
  uint8_t admission_required;
  uint32_t max_groups_per_host; /* groups one host may hold on an interface */
};

struct vaskd_mld_config {
  uint8_t default_version;
  uint32_t query_interval;
  uint32_t query_resp_interval;
  uint32_t lmqi;
  uint32_t robustness;
  uint32_t max_groups;
  uint32_t max_sources;
  uint32_t max_members;
  uint8_t fast_leave;
  uint8_t admission_required;
  uint8_t is_querier;
  uint32_t max_groups_per_host;
};

typedef char vaskd_if_list[VASKD_IF_SLOTS][VASKD_IFNAME_LEN];
extern vaskd_if_list vaskd_igmp_upstream_interface;
extern vaskd_if_list vaskd_igmp_downstream_interface;
extern vaskd_if_list vaskd_igmp_mcast_interface;
extern vaskd_if_list vaskd_mld_upstream_interface;
extern vaskd_if_list vaskd_mld_downstream_interface;
extern vaskd_if_list vaskd_mld_mcast_interface;

/* ---- configuration (config.cpp) ---- */
int vaskd_config_read(vaskd_igmp_config *igmp, vaskd_mld_config *mld);
void vaskd_config_validate(vaskd_igmp_config *igmp, vaskd_mld_config *mld);
void vaskd_config_apply_igmp_version(int version);
void vaskd_config_apply_mld_version(int version);
void vaskd_config_display(const vaskd_igmp_config *igmp, const vaskd_mld_config *mld);
int vaskd_upstream_interface_lookup(const char *name, int proto);
int vaskd_downstream_interface_lookup(const char *name, int proto);
int vaskd_mcast_interface_lookup(const char *name, int proto);
/* The reader's work on an open file, without the lock, validation or /proc writes. */
void vaskd_config_parse_file(FILE *fp, vaskd_igmp_config *igmp, vaskd_mld_config *mld);

#endif
