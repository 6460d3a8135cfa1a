// Loopback sockets and bounded, stoppable reads and writes for the test servers.
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace nimbel::test {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Turns a deadline into a poll timeout: -1, no limit, for time_point::max(), 0 once it has passed,
// and otherwise at most 60,000 ms. With 90 s left it gives 60,000, and WaitFor loops for the rest.
int RemainingMs(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

test::Fd ListenLoopback(std::uint16_t port) {
  test::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = LoopbackAddress(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    const int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

test::Fd ConnectLoopback(std::uint16_t port) {
  test::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = LoopbackAddress(port);
  if (fd.valid() &&
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fd.reset();
  return fd;
}

// With port 0 in ListenLoopback the system picks the port, and this reads it back. A result of 0
// means failure, since no bound socket has that port.
std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

Clock::time_point DeadlineAfter(Millis limit) {
  if (limit == kUntilClosed) return Clock::time_point::max();
  return Clock::now() + limit;
}

// stop_fd is checked before fd, so a stop wins when both are ready. Any event on fd gives kReady,
// POLLHUP and POLLERR included, and the caller's next recv or send finds out what happened.
Wait WaitFor(int fd, short events, Clock::time_point deadline, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, RemainingMs(deadline));
    // EINTR falls through: revents are still 0 from the fresh array, so the loop polls again
    // unless the deadline has passed.
    if (ready < 0 && errno != EINTR) return Wait::kStopped;
    if (fds[1].revents != 0) return Wait::kStopped;
    if (ready > 0 && fds[0].revents != 0) return Wait::kReady;
    if (Clock::now() >= deadline) return Wait::kTimeout;
  }
}

// The limit applies to each wait for buffer space, not to the whole send. MSG_NOSIGNAL makes a
// write to a closed peer fail with EPIPE instead of raising SIGPIPE, which would end the process.
bool SendWithin(int fd, std::string_view bytes, Millis limit, int stop_fd) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (WaitFor(fd, POLLOUT, DeadlineAfter(limit), stop_fd) != Wait::kReady) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Cuts at LF and drops one CR before it. "LAST\nPART" yields "LAST", and "PART" stays pending
// until its own LF comes.
bool TakeLine(LineReader& reader, std::string& line) {
  const std::size_t lf = reader.pending.find('\n');
  if (lf == std::string::npos) return false;
  std::size_t end = lf;
  if (end > 0 && reader.pending[end - 1] == '\r') --end;
  line.assign(reader.pending, 0, end);
  reader.pending.erase(0, lf + 1);
  return true;
}

// True means that the connection is still open, not that bytes came. Errors such as ECONNRESET
// count as closed, just like an orderly end.
bool ReceiveSome(LineReader& reader) {
  char chunk[4096];
  const ssize_t got = ::recv(reader.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got > 0) {
    reader.pending.append(chunk, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
    reader.closed = true;
  }
  return !reader.closed;
}

ReadStatus ReadLine(LineReader& reader, Clock::time_point deadline, std::string& line) {
  for (;;) {
    // Buffered lines are handed out before closed is looked at, so lines that arrived just ahead
    // of the end aren't lost. An unfinished last line stays in pending.
    if (TakeLine(reader, line)) return ReadStatus::kLine;
    if (reader.closed) return ReadStatus::kClosed;
    const Wait wait = WaitFor(reader.fd, POLLIN, deadline, reader.stop_fd);
    if (wait == Wait::kTimeout) return ReadStatus::kTimeout;
    if (wait == Wait::kStopped) return ReadStatus::kStopped;
    ReceiveSome(reader);
  }
}

}  // namespace nimbel::test
