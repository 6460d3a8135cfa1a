// The one readiness wait: poll in steps of the clamp rule until ready or past the deadline.
#include "sys/posix/wait.h"

#include <cerrno>

namespace nimbel::sys::posix {

Readiness WaitForAny(std::span<pollfd> watched, const Deadline& deadline) {
  for (;;) {
    for (pollfd& p : watched) p.revents = 0;
    const int n = ::poll(watched.data(), watched.size(), WaitMillis(deadline));
    if (n > 0) return Readiness::kReady;
    if (n < 0 && errno != EINTR) return Readiness::kFailed;
    if (n == 0 && deadline.passed()) return Readiness::kTimedOut;
  }
}

Readiness WaitFor(int fd, short events, const Deadline& deadline, short* revents) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  const Readiness result = WaitForAny({&p, 1}, deadline);
  if (result == Readiness::kReady && revents != nullptr) *revents = p.revents;
  return result;
}

}  // namespace nimbel::sys::posix
