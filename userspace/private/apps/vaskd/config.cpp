// The settings file /var/vaskd.conf: reader, validation, kernel limits and the settings report.
#include "vaskd.h"

#include "orv.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>

// Fills the caller's IGMP and MLD records and the global interface lists from key and value lines,
// then replaces unusable numbers and passes limits and versions to the kernel. vaskd_config_read
// runs the whole sequence: open, lock, parse, validate, apply versions, derive the startup values.
// The lists are cleared at the start of a parse and afterwards answer the lookup functions by
// interface name and protocol. Keys are matched through two tables, so a new setting needs a table
// row, not another branch in the parser.
vaskd_if_list vaskd_igmp_upstream_interface;
vaskd_if_list vaskd_igmp_downstream_interface;
vaskd_if_list vaskd_igmp_mcast_interface;
vaskd_if_list vaskd_mld_upstream_interface;
vaskd_if_list vaskd_mld_downstream_interface;
vaskd_if_list vaskd_mld_mcast_interface;

namespace {

constexpr char kConfigFile[] = "/var/vaskd.conf";
constexpr int kLineLen = 80;  // 79 characters and the terminator

// How many bytes storeNumber writes; it must agree with the size of the field at the row's offset,
// or neighbouring fields are overwritten or bytes left unset.
enum Width { U8, U32 };

struct NumKey {
  const char *key;
  Width width;
  size_t igmpOff;  // offset in the IGMP record, or SIZE_MAX
  size_t mldOff;   // offset in the MLD record, or SIZE_MAX
};

// Offset 0 is a valid position, the first field of a record, so "not in this record" needs a value
// no field can have.
constexpr size_t kNone = (size_t)-1;
// Expands to two initialisers, the IGMP offset and the MLD offset, so a table row names its field
// once.
#define IGMP_F(f) offsetof(vaskd_igmp_config, f), kNone
#define MLD_F(f) kNone, offsetof(vaskd_mld_config, f)

const NumKey kNumKeys[] = {
    {"igmp-default-version", U8, IGMP_F(default_version)},
    {"igmp-query-interval", U32, IGMP_F(query_interval)},
    {"igmp-query-response-interval", U32, IGMP_F(query_resp_interval)},
    {"igmp-last-member-query-interval", U32, IGMP_F(lmqi)},
    {"igmp-robustness-value", U32, IGMP_F(robustness)},
    {"igmp-max-groups", U32, IGMP_F(max_groups)},
    {"igmp-max-sources", U32, IGMP_F(max_sources)},
    {"igmp-max-members", U32, IGMP_F(max_members)},
    {"igmp-max-groups-per-host", U32, IGMP_F(max_groups_per_host)},
    {"igmp-fast-leave", U8, IGMP_F(fast_leave)},
    {"igmp-admission-required", U8, IGMP_F(admission_required)},
    {"mld-default-version", U8, MLD_F(default_version)},
    {"mld-query-interval", U32, MLD_F(query_interval)},
    {"mld-query-response-interval", U32, MLD_F(query_resp_interval)},
    {"mld-last-member-query-interval", U32, MLD_F(lmqi)},
    {"mld-robustness-value", U32, MLD_F(robustness)},
    {"mld-max-groups", U32, MLD_F(max_groups)},
    {"mld-max-sources", U32, MLD_F(max_sources)},
    {"mld-max-members", U32, MLD_F(max_members)},
    {"mld-max-groups-per-host", U32, MLD_F(max_groups_per_host)},
    {"mld-fast-leave", U8, MLD_F(fast_leave)},
    {"mld-admission-required", U8, MLD_F(admission_required)},
    {"mld-is-querier", U8, MLD_F(is_querier)},
};

// One setting that holds interface names. It points at the global list, so parsing such a line
// changes what the lookups answer at once.
struct ListKey {
  const char *key;
  vaskd_if_list *list;
};

const ListKey kListKeys[] = {
    {"igmp-proxy-interfaces", &vaskd_igmp_upstream_interface},
    {"igmp-snooping-interfaces", &vaskd_igmp_downstream_interface},
    {"igmp-mcast-interfaces", &vaskd_igmp_mcast_interface},
    {"mld-proxy-interfaces", &vaskd_mld_upstream_interface},
    {"mld-snooping-interfaces", &vaskd_mld_downstream_interface},
    {"mld-mcast-interfaces", &vaskd_mld_mcast_interface},
};

// Writes through a byte offset into whichever record the row belongs to. With automatic base
// "0x1F" is 31 and "010" is 8; text without a number gives 0, which validation replaces for the
// fields it checks. A U8 key keeps the low byte, so 300 is stored as 44.
void storeNumber(const NumKey &k, const char *value, vaskd_igmp_config *igmp, vaskd_mld_config *mld)
{
  // Base auto-detection; conversion stops at the first character that does not fit.
  unsigned long v = strtoul(value, nullptr, 0);
  uint8_t *base = k.igmpOff != kNone ? (uint8_t *)igmp + k.igmpOff : (uint8_t *)mld + k.mldOff;
  if (k.width == U8) {
    *base = (uint8_t)v;
  } else {
    uint32_t w = (uint32_t)v;
    // Copied bytewise because base is a plain byte pointer; a cast would rely on alignment and
    // aliasing.
    memcpy(base, &w, sizeof(w));
  }
}

// Fills the list from its first slot; slots beyond the new names keep what they held.
void storeList(vaskd_if_list *list, char *value)
{
  int slot = 0;
  char *save = nullptr;
  for (char *name = strtok_r(value, " ", &save); name && slot < VASKD_IF_SLOTS; name = strtok_r(nullptr, " ", &save)) {
    strncpy((*list)[slot], name, VASKD_IFNAME_LEN);
    slot++;
  }
}

// Splits a line in place into key and value, so the buffer is changed. Blank lines, comments, keys
// without a value and unknown keys are dropped silently. For "igmp-max-groups = 40 # lab" the key
// ends at the first blank, the run " = " is skipped, and the value is "40 ".
void parseLine(char *line, vaskd_igmp_config *igmp, vaskd_mld_config *mld)
{
  char *p = strchr(line, '\n');
  if (p)
    *p = '\0';
  // Cut before the key is looked for, so a line that is all comment ends up empty and returns
  // below.
  p = strchr(line, '#');
  if (p)
    *p = '\0';
  char *key = line;
  while (*key == ' ' || *key == '\t')
    key++;
  if (*key == '\0')
    return;
  // Blank, tab and '=' are equal separators: "key value", "key=value" and "key = value" parse
  // alike.
  char *sep = key + strcspn(key, " \t=");
  if (*sep == '\0')
    return;
  *sep++ = '\0';
  sep += strspn(sep, " \t=");
  char *value = sep;
  if (*value == '\0')
    return;
  // Key names are compared without regard to case. The first match ends the search, and numbers
  // are tried before lists.
  for (const NumKey &k : kNumKeys) {
    if (strcasecmp(key, k.key) == 0) {
      storeNumber(k, value, igmp, mld);
      return;
    }
  }
  for (const ListKey &k : kListKeys) {
    if (strcasecmp(key, k.key) == 0) {
      storeList(k.list, value);
      return;
    }
  }
}

void runLimitCommand(const char *fmt, int value)
{
  // The longest command here is the igmp_max_memberships one: 47 fixed characters and at most 11
  // for the number make 58, which fits with the terminator. A longer path needs a larger buffer.
  char cmd[64];
  snprintf(cmd, sizeof(cmd), fmt, value);
  prctl_runCommandInShellBlocking(cmd);
}

// Empty slots are skipped, so an empty name matches nothing. The comparison stops at the slot
// length because a full slot has no terminator.
int listLookup(const vaskd_if_list &list, const char *name)
{
  for (int i = 0; i < VASKD_IF_SLOTS; i++)
    if (list[i][0] != '\0' && strncmp(list[i], name, VASKD_IFNAME_LEN) == 0)
      return 1;
  return 0;
}

int protoLookup(const vaskd_if_list &igmp, const vaskd_if_list &mld, const char *name, int proto)
{
  if (name == nullptr)
    return 0;
  switch (proto) {
  case VASKD_PROTO_IGMP: return listLookup(igmp, name);
  case VASKD_PROTO_MLD: return listLookup(mld, name);
  case VASKD_PROTO_BOTH: return listLookup(igmp, name) || listLookup(mld, name);
  default: return 0;
  }
}

void printList(const char *title, const vaskd_if_list &list)
{
  printf("%s", title);
  // Goes through all slots instead of stopping at the first empty one; the precision keeps printf
  // inside a slot that has no terminator.
  for (int i = 0; i < VASKD_IF_SLOTS; i++)
    if (list[i][0] != '\0')
      printf(" %.16s", list[i]);
  printf("\n");
}

}  // namespace

// Clears the lists but not the numbers: a numeric key missing from the file leaves the record's
// value as the caller passed it. The stream stays open and belongs to the caller.
void vaskd_config_parse_file(FILE *fp, vaskd_igmp_config *igmp, vaskd_mld_config *mld)
{
  for (const ListKey &k : kListKeys)
    memset(*k.list, 0, sizeof(*k.list));
  char line[kLineLen];
  while (fgets(line, sizeof(line), fp) != nullptr)
    parseLine(line, igmp, mld);
}

// Returns 0, or -1 when the file cannot be opened or locked. In that case neither the records nor
// the lists have been touched, so the earlier settings stay in force.
int vaskd_config_read(vaskd_igmp_config *igmp, vaskd_mld_config *mld)
{
  char path[ORV_PATH_MAX];
  FILE *fp = fopen(orvRoot_path(kConfigFile, path, sizeof(path)) ? path : kConfigFile, "r");
  if (fp == nullptr) {
    orvLog_error("VASKD can't open file vaskd.conf error = %d\n", errno);
    return -1;
  }
  // Waits until no other process holds a flock on the file, so a writer that takes the same lock
  // is not read halfway. The fclose after parsing releases it.
  if (flock(fileno(fp), LOCK_EX) != 0) {
    orvLog_error("VASKD can't get file lock for vaskd.conf error = %d\n", errno);
    fclose(fp);
    return -1;
  }
  vaskd_config_parse_file(fp, igmp, mld);
  fclose(fp);
  // Must come before the lines below, which use the checked versions and the non-zero robustness.
  vaskd_config_validate(igmp, mld);
  vaskd_config_apply_igmp_version(igmp->default_version);
  vaskd_config_apply_mld_version(mld->default_version);
  // An interval of 125 gives 31 by integer division. With an interval of 0 the startup interval
  // keeps its earlier value.
  if (igmp->query_interval != 0)
    igmp->startup_query_interval = igmp->query_interval / 4;
  igmp->startup_query_count = igmp->robustness;
  return 0;
}

void vaskd_config_validate(vaskd_igmp_config *igmp, vaskd_mld_config *mld)
{
  if (igmp->default_version < 1 || igmp->default_version > 3)
    igmp->default_version = 3;
  if (igmp->robustness == 0)
    igmp->robustness = 2;
  if (igmp->max_sources == 0)
    igmp->max_sources = 10;
  runLimitCommand("echo %d > /proc/sys/net/ipv4/igmp_max_msf", (int)igmp->max_sources);
  if (igmp->max_groups == 0)
    igmp->max_groups = 25;
  // Room for the daemon's own memberships (224.0.0.2, 224.0.0.22...) beside the groups.
  runLimitCommand("echo %d > /proc/sys/net/ipv4/igmp_max_memberships", (int)(igmp->max_groups + 5));
  if (igmp->max_members == 0)
    igmp->max_members = 25;
  if (igmp->max_groups_per_host == 0)
    igmp->max_groups_per_host = VASKD_DEFAULT_GROUPS_PER_HOST;

  if (mld->default_version < 1 || mld->default_version > 2)
    mld->default_version = 2;
  if (mld->robustness == 0)
    mld->robustness = 2;
  if (mld->max_sources == 0)
    mld->max_sources = 10;
  runLimitCommand("echo %d > /proc/sys/net/ipv6/mld_max_msf", (int)mld->max_sources);
  if (mld->max_groups == 0)
    mld->max_groups = 25;
  if (mld->max_members == 0)
    mld->max_members = 25;
  if (mld->max_groups_per_host == 0)
    mld->max_groups_per_host = VASKD_DEFAULT_GROUPS_PER_HOST;
}

// Sets the version for all interfaces through the kernel's "all" entry. A failed write is logged
// and the caller goes on.
void vaskd_config_apply_igmp_version(int version)
{
  char text[16];
  snprintf(text, sizeof(text), "%d", version);
  if (orvFil_writeToProc("/proc/sys/net/ipv4/conf/all/force_igmp_version", text) != ORVRET_SUCCESS)
    orvLog_error("Failed to set IGMP version\n");
}

void vaskd_config_apply_mld_version(int version)
{
  char text[16];
  snprintf(text, sizeof(text), "%d", version);
  if (orvFil_writeToProc("/proc/sys/net/ipv6/conf/all/force_mld_version", text) != ORVRET_SUCCESS)
    orvLog_error("Failed to set MLD version\n");
}

void vaskd_config_display(const vaskd_igmp_config *igmp, const vaskd_mld_config *mld)
{
  if (igmp != nullptr) {
    printf("\nIGMP Configuration \n");
    printf("default_version             = %d\n", igmp->default_version);
    printf("query_interval              = %d\n", (int)igmp->query_interval);
    printf("query_resp_interval         = %d\n", (int)igmp->query_resp_interval);
    printf("lmqi                        = %d\n", (int)igmp->lmqi);
    printf("robustness value            = %d\n", (int)igmp->robustness);
    printf("max_groups                  = %d\n", (int)igmp->max_groups);
    printf("max_sources                 = %d\n", (int)igmp->max_sources);
    printf("max_members                 = %d\n", (int)igmp->max_members);
    printf("max_groups_per_host         = %d\n", (int)igmp->max_groups_per_host);
    printf("fast_leave_enable           = %d\n", igmp->fast_leave);
    printf("admission required          = %d\n", igmp->admission_required);
    printList("igmp proxy interfaces:", vaskd_igmp_upstream_interface);
    printList("igmp snooping interfaces:", vaskd_igmp_downstream_interface);
    printList("IPv4 multicast source interfaces:", vaskd_igmp_mcast_interface);
  }
  if (mld != nullptr) {
    printf("\nMLD Configuration \n");
    printf("default_version             = %d\n", mld->default_version);
    printf("query_interval              = %d\n", (int)mld->query_interval);
    printf("query_resp_interval         = %d\n", (int)mld->query_resp_interval);
    printf("lmqi                        = %d\n", (int)mld->lmqi);
    printf("robustness value            = %d\n", (int)mld->robustness);
    printf("max_groups                  = %d\n", (int)mld->max_groups);
    printf("max_sources                 = %d\n", (int)mld->max_sources);
    printf("max_members                 = %d\n", (int)mld->max_members);
    printf("max_groups_per_host         = %d\n", (int)mld->max_groups_per_host);
    printf("fast_leave_enable           = %d\n", mld->fast_leave);
    printf("admission required          = %d\n", mld->admission_required);
    printf("is_querier                  = %d\n", mld->is_querier);
    printList("mld proxy interfaces:", vaskd_mld_upstream_interface);
    printList("mld snooping interfaces:", vaskd_mld_downstream_interface);
    printList("IPv6 multicast source interfaces:", vaskd_mld_mcast_interface);
  }
  fflush(stdout);
}

// Like its two siblings below, it reflects the last parse; nothing is asked of the kernel.
int vaskd_upstream_interface_lookup(const char *name, int proto)
{
  return protoLookup(vaskd_igmp_upstream_interface, vaskd_mld_upstream_interface, name, proto);
}

int vaskd_downstream_interface_lookup(const char *name, int proto)
{
  return protoLookup(vaskd_igmp_downstream_interface, vaskd_mld_downstream_interface, name, proto);
}

int vaskd_mcast_interface_lookup(const char *name, int proto)
{
  return protoLookup(vaskd_igmp_mcast_interface, vaskd_mld_mcast_interface, name, proto);
}
