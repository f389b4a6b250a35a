// Multicast-routing socket options: the kernel, or the backend put in place.
#include "mroute.h"

namespace {
mroute_setsockopt_fn g_backend = nullptr;
}

extern "C" {

int mroute_setsockopt(int fd, int level, int name, const void *val, socklen_t len)
{
  if (g_backend != nullptr)
    return g_backend(fd, level, name, val, len);
  return setsockopt(fd, level, name, val, len);
}

void mroute_set_backend(mroute_setsockopt_fn fn) { g_backend = fn; }

}  // extern "C"
