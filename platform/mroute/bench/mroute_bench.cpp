// Figures for scripts/bench.d/vaskd: the cost of one forwarding-cache change through the seam,
// on the backend the kernel leaves (nftables where it has no multicast routing).
//   mroute_bench UP DOWN1 DOWN2 OTHERS CHANGES   (in the namespace of the devices)
// OTHERS entries are set first (channels already watched); then CHANGES times a new entry is
// added and deleted, and an entry is set again unchanged. Prints the median and the 99th
// percentile of each, in microseconds of wall time.
#include "mroute.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/mroute.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

double nowUs()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

mfcctl entry(uint32_t group, bool both)
{
  mfcctl mc{};
  inet_pton(AF_INET, "10.0.1.1", &mc.mfcc_origin);
  mc.mfcc_mcastgrp.s_addr = htonl(group);
  mc.mfcc_parent = 0;
  mc.mfcc_ttls[1] = 1;
  if (both)
    mc.mfcc_ttls[2] = 1;
  return mc;
}

void print(const char *what, std::vector<double> &v)
{
  std::sort(v.begin(), v.end());
  printf("  %s: median %.1f us, p99 %.1f us (%zu)\n", what, v[v.size() / 2],
         v[std::min(v.size() - 1, (size_t)(v.size() * 0.99))], v.size());
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 6) {
    fprintf(stderr, "usage: mroute_bench UP DOWN1 DOWN2 OTHERS CHANGES\n");
    return 2;
  }
  int others = atoi(argv[4]), changes = atoi(argv[5]);
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP);
  int one = 1;
  if (s < 0 || mroute_setsockopt(s, IPPROTO_IP, MRT_INIT, &one, sizeof one) != 0) {
    perror("MRT_INIT");
    return 1;
  }
  for (int i = 0; i < 3; i++) {
    vifctl vc{};
    vc.vifc_vifi = (vifi_t)i;
    vc.vifc_flags = VIFF_USE_IFINDEX;
    vc.vifc_threshold = 1;
    vc.vifc_lcl_ifindex = (int)if_nametoindex(argv[1 + i]);
    if (mroute_setsockopt(s, IPPROTO_IP, MRT_ADD_VIF, &vc, sizeof vc) != 0) {
      perror(argv[1 + i]);
      return 1;
    }
  }
  for (int i = 0; i < others; i++) {
    mfcctl mc = entry(0xE8020000u + (uint32_t)i, i % 2);
    if (mroute_setsockopt(s, IPPROTO_IP, MRT_ADD_MFC, &mc, sizeof mc) != 0) {
      perror("MRT_ADD_MFC");
      return 1;
    }
  }
  std::vector<double> add, del, same;
  for (int i = 0; i < changes; i++) {
    mfcctl mc = entry(0xE8010001u + (uint32_t)(i % 50), false);
    double t0 = nowUs();
    int r = mroute_setsockopt(s, IPPROTO_IP, MRT_ADD_MFC, &mc, sizeof mc);
    double t1 = nowUs();
    r |= mroute_setsockopt(s, IPPROTO_IP, MRT_ADD_MFC, &mc, sizeof mc);
    double t2 = nowUs();
    r |= mroute_setsockopt(s, IPPROTO_IP, MRT_DEL_MFC, &mc, sizeof mc);
    double t3 = nowUs();
    if (r != 0) {
      perror("change");
      return 1;
    }
    add.push_back(t1 - t0);
    same.push_back(t2 - t1);
    del.push_back(t3 - t2);
  }
  printf("forwarding-cache changes with %d other entries set:\n", others);
  print("a new entry", add);
  print("the same entry again, unchanged", same);
  print("the entry deleted", del);
  mroute_setsockopt(s, IPPROTO_IP, MRT_DONE, &one, sizeof one);
  close(s);
  return 0;
}
