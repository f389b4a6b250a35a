// Allocation accounting of the tree's objects, by kind.
#include "vaskd.h"

#include <stdlib.h>

uint32_t vaskd_malloced_objs[VASKD_OBJ_KINDS];
// Indexed by object kind, so the order must match the kind numbers.
const char vaskd_malloced_obj_names[VASKD_OBJ_KINDS][24] = {
    "IF_OBJ",       "INTERFACE_OBJ", "IPV4_ADDR_OBJ",    "IPV6_ADDR_OBJ",    "IGMP_GRP_OBJ",
    "IGMP_REP_OBJ", "IGMP_SRC_OBJ",  "IGMP_SRC_REP_OBJ", "IGMP_REP_SRC_OBJ", "MLD_GRP_OBJ",
    "MLD_REP_OBJ",  "MLD_SRC_OBJ",   "MLD_SRC_REP_OBJ",  "MLD_REP_SRC_OBJ",  "SCH_QUERY_OBJ",
};

void vaskd_init_mem_utility(void)
{
  for (uint32_t &c : vaskd_malloced_objs)
    c = 0;
}

// Memory comes zeroed. An unknown kind is still allocated, just not counted.
void *vaskd_alloc(int kind, size_t size)
{
  void *p = calloc(1, size);
  if (p != nullptr && kind >= 0 && kind < VASKD_OBJ_KINDS)
    vaskd_malloced_objs[kind]++;
  return p;
}

// kind must be the one given to vaskd_alloc, or two counters drift apart.
void vaskd_free(int kind, void *obj)
{
  if (obj == nullptr)
    return;
  if (kind >= 0 && kind < VASKD_OBJ_KINDS)
    vaskd_malloced_objs[kind]--;
  free(obj);
}

void vaskd_count_obj(int kind, int delta)
{
  // A negative delta works through unsigned wrap-around: 5 plus (uint32_t)-1 is 4.
  if (kind >= 0 && kind < VASKD_OBJ_KINDS)
    vaskd_malloced_objs[kind] += (uint32_t)delta;
}

void vaskd_display_mem_usage(void)
{
  printf("\nVASKD Object Memory Usage\n");
  // Printed as signed, so a count that fell below zero shows as negative.
  for (int k = 0; k < VASKD_OBJ_KINDS; k++)
    printf("%16s = %d\n", vaskd_malloced_obj_names[k], (int)vaskd_malloced_objs[k]);
  fflush(stdout);
}
