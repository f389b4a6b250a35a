// Look-ups by field value against the host table at 100, 1,000 and 10,000 instances: a walk
// over every instance through pivd (what the daemons did), the index look-up, and a direct get
// of the same instance as the anchor. Medians of 21 look-ups of the last instance.
#include "bench_util.h"
#include "orv_match.h"
#include "testbed.h"

#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <vector>

using namespace orvtest;
using namespace orvbench;

namespace {

// Puts the instance number, high byte first, into the last three bytes, so every number below 2^24
// gets its own address: 9999 is 0x270f and gives 02:00:00:00:27:0f.
std::string macOf(int i)
{
  // Six two-digit bytes and five colons are 17 characters, plus the terminating NUL.
  char m[18];
  snprintf(m, sizeof(m), "02:00:00:%02x:%02x:%02x", (unsigned)(i >> 16) & 0xff, (unsigned)(i >> 8) & 0xff,
           (unsigned)i & 0xff);
  return m;
}

}  // namespace

int main()
{
  TestBed bed;
  if (!startBed(bed))
    return 1;
  const InstanceIdStack lan = iid({1});
  // Carries over between sizes, so the table grows instead of being rebuilt: 100 instances, then
  // 900 more, then 9,000 more.
  int have = 0;
  for (int n : {100, 1000, 10000}) {
    InstanceIdStack last = EMPTY_INSTANCE_ID_STACK;
    bed.withLock(
        [&] {
          for (; have < n; have++) {
            InstanceIdStack s = lan;
            // s goes in as the parent's stack and is then used to get the new instance, so it must
            // be a fresh copy of lan on each pass.
            if (orvObj_addInstance(MDMOID_LAN_HOST_ENTRY, &s) != ORVRET_SUCCESS)
              return;
            LanHostEntryObject *e = nullptr;
            if (orvObj_get(MDMOID_LAN_HOST_ENTRY, &s, OGF_NO_VALUE_UPDATE, (void **)&e) != ORVRET_SUCCESS)
              return;
            ORVMEM_REPLACE_STRING(e->MACAddress, macOf(have).c_str());
            // The same for every instance: only the MAC address tells them apart.
            ORVMEM_REPLACE_STRING(e->IPAddress, "192.168.1.2");
            orvObj_set(e, &s);
            orvObj_free((void **)&e);
          }
        },
        600000);
    // Numbers start at 0, so at 100 instances this is macOf(99), ending in :63, and the walk has
    // to pass the others first.
    std::string want = macOf(n - 1);
    std::vector<double> walk, match, get;
    bed.withLock(
        [&] {
          for (int k = 0; k < 21; k++) {
            double t0 = nowUs();
            InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
            LanHostEntryObject *e = nullptr;
            while (orvObj_getNextInSubTreeFlags(MDMOID_LAN_HOST_ENTRY, &lan, &s, OGF_NO_VALUE_UPDATE, (void **)&e) ==
                   ORVRET_SUCCESS) {
              // Compared before the free, because the string belongs to the record.
              bool hit = strcasecmp(e->MACAddress, want.c_str()) == 0;
              orvObj_free((void **)&e);
              if (hit)
                break;
            }
            double t1 = nowUs();
            // On a hit, s still names the matching instance; the direct get below needs it.
            last = s;
            InstanceIdStack m = EMPTY_INSTANCE_ID_STACK;
            // Ignores case as the walk's strcasecmp does, so both look for the same thing.
            OrvFieldMatch byMac = {"MACAddress", want.c_str(), OFM_NOCASE};
            orvObj_getNextMatch(MDMOID_LAN_HOST_ENTRY, &lan, &m, &byMac, 1, OGF_NO_VALUE_UPDATE, (void **)&e);
            orvObj_free((void **)&e);
            double t2 = nowUs();
            orvObj_get(MDMOID_LAN_HOST_ENTRY, &last, OGF_NO_VALUE_UPDATE, (void **)&e);
            orvObj_free((void **)&e);
            double t3 = nowUs();
            // Checked after t3, so the comparison is in none of the timings, and before the
            // samples are stored.
            if (orvMdm_compareIidStacks(&m, &last) != 0) {
              fprintf(stderr, "the look-up found another instance than the walk\n");
              return;
            }
            walk.push_back(t1 - t0), match.push_back(t2 - t1), get.push_back(t3 - t2);
          }
        },
        600000);
    // No samples means the first look-up was never completed, so there is no median to print.
    if (walk.empty())
      return 1;
    printf("look-up by MAC, %5d instances: walk %9.1f us, index %6.1f us, direct get (anchor) %6.1f us: index %.1fx "
           "the get (goal one round trip, flat)\n",
           n, median(walk), median(match), median(get), median(match) / median(get));
  }
  return 0;
}
