/* Which gateway this thread's framework connections go to. A process normally has one, named by
 * ORV_ROOT; a tool or a test that talks to several sets a root per thread instead. */
#ifndef ORV_SESSION_H
#define ORV_SESSION_H

#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bus handles opened by this thread from now on, and its data-model connection, use root in
 * place of ORV_ROOT (NULL: ORV_ROOT again). The data-model connection follows at the next call;
 * it is refused while this thread holds the lock of the old one. */
void orvSession_setThreadRoot(const char *root);
/* The thread's own root, or NULL when it follows ORV_ROOT. */
const char *orvSession_threadRoot(void);
/* Rooted form of a well-known path for this thread's connections; NULL when it does not fit. */
const char *orvSession_path(const char *path, char *buf, UINT32 size);

#ifdef __cplusplus
}

#include <string>

/* Sets the thread's root for the length of a scope. */
class OrvSessionRootScope {
public:
  explicit OrvSessionRootScope(const std::string &root)
  {
    const char *r = orvSession_threadRoot();
    hadRoot_ = r != nullptr;
    if (r)
      saved_ = r;
    orvSession_setThreadRoot(root.c_str());
  }
  ~OrvSessionRootScope() { orvSession_setThreadRoot(hadRoot_ ? saved_.c_str() : nullptr); }
  OrvSessionRootScope(const OrvSessionRootScope &) = delete;
  OrvSessionRootScope &operator=(const OrvSessionRootScope &) = delete;

private:
  bool hadRoot_ = false;
  std::string saved_;
};
#endif
#endif
