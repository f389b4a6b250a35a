// Multicast-routing socket options: the kernel, or the backend put in place.
#include "mroute.h"

#include <errno.h>
#include <netinet/in.h>
#include <linux/mroute.h>
#include <linux/mroute6.h>

namespace {
mroute_setsockopt_fn g_backend = nullptr;
}

extern "C" {

int mroute_setsockopt(int fd, int level, int name, const void *val, socklen_t len)
{
  if (g_backend != nullptr)
    return g_backend(fd, level, name, val, len);
  int r = setsockopt(fd, level, name, val, len);
  // A kernel without multicast routing: forward with nftables where the gateway asks for it.
  bool init = (level == IPPROTO_IP && name == MRT_INIT) || (level == IPPROTO_IPV6 && name == MRT6_INIT);
  if (r != 0 && init && errno == ENOPROTOOPT && mroute_nft_wanted()) {
    g_backend = mroute_nft_backend;
    return g_backend(fd, level, name, val, len);
  }
  return r;
}

void mroute_set_backend(mroute_setsockopt_fn fn) { g_backend = fn; }

}  // extern "C"
