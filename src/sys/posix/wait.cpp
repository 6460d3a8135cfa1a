// The one readiness wait: poll in steps of the clamp rule until ready or past the deadline.
#include "sys/posix/wait.h"

#include <poll.h>

#include <cerrno>

namespace nimbel::sys::posix {

Readiness WaitFor(int fd, short events, const Deadline& deadline, short* revents) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, WaitMillis(deadline));
    if (n > 0) {
      if (revents != nullptr) *revents = p.revents;
      return Readiness::kReady;
    }
    if (n < 0 && errno != EINTR) return Readiness::kFailed;
    if (n == 0 && deadline.passed()) return Readiness::kTimedOut;
  }
}

}  // namespace nimbel::sys::posix
