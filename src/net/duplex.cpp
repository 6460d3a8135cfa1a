// Sending a queue of commands without blocking, and waiting on both directions at once.
#include "net/duplex.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>

#include "net/platform.h"
#include "net/tls.h"

namespace nimbel::net {
namespace {

using Clock = std::chrono::steady_clock;

// One send without waiting: the bytes taken (0: the socket is full), or -1 on failure.
std::ptrdiff_t SendSome(Connection& c, std::string_view text) {
  if (c.tls) return TlsSendSome(c, text);
  for (;;) {
    const ssize_t n = ::send(c.fd.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Polls once for reading, and for writing while the queue holds bytes, until `deadline`.
// The events seen, 0 on a time-out, -1 when poll failed.
int PollBoth(Connection& c, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int timeout =
        left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    pollfd p{c.fd.get(), static_cast<short>(POLLIN | (c.outgoing.empty() ? 0 : POLLOUT)), 0};
    const int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return p.revents;
  }
}

}  // namespace

void QueueText(Connection& c, std::string_view text) { c.outgoing.append(text); }

void SendQueued(Connection& c) {
  std::size_t sent = 0;
  while (sent < c.outgoing.size() && c.fd.valid()) {
    const std::ptrdiff_t n = SendSome(c, std::string_view(c.outgoing).substr(sent));
    if (n < 0) {
      c.outgoing.clear();
      return;
    }
    if (n == 0) break;
    sent += static_cast<std::size_t>(n);
  }
  c.outgoing.erase(0, sent);
}

bool SendQueuedDownTo(Connection& c, std::size_t keep) {
  auto deadline = Clock::now() + c.idle_limit;
  while (c.outgoing.size() > keep && c.fd.valid()) {
    const std::size_t before = c.outgoing.size();
    SendQueued(c);
    if (c.outgoing.size() < before) {
      deadline = Clock::now() + c.idle_limit;
      continue;
    }
    if (PollUntil(c.fd.get(), POLLOUT, deadline) != PollResult::kReady) {
      c.eof = true;
      c.begin = c.end = 0;
      return false;
    }
  }
  return true;
}

bool WaitBothWays(Connection& c) {
  const auto deadline = Clock::now() + c.idle_limit;
  for (;;) {
    SendQueued(c);
    if (c.tls && TlsPending(c)) return true;
    const int events = PollBoth(c, deadline);
    if (events == 0) {
      c.eof = true;  // silent past the idle limit: gone
      return false;
    }
    if (events < 0) c.eof = true;  // a failed poll would fail again: as a closed connection
    if (events < 0 || (events & ~POLLOUT) != 0) return true;
  }
}

}  // namespace nimbel::net
