// Since when the self-heal state holds: from the change the page server saw, or, for the state
// it found at its start, a lower bound.
#include "httpd.h"

namespace httpd {

void StateClock::see(uint32_t state, uint64_t nowSec)
{
  if (seen_ && state == state_)
    return;
  known_ = seen_;
  seen_ = true;
  state_ = state;
  since_ = nowSec;
}

}  // namespace httpd
