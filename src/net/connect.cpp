// ConnectFirst: attempts started one after another, all watched with one poll.
#include "net/connect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace nimbel::net {
namespace {

using Clock = std::chrono::steady_clock;

// The attempts of one ConnectFirst call.
struct Race {
  AddressList order;
  std::uint16_t port = 0;
  std::size_t next = 0;        // the next address to try
  std::vector<Fd> pending;     // attempts whose handshake is under way
  Clock::time_point next_due;  // when the next attempt starts beside the pending ones
  Clock::time_point deadline;
  Fd winner;
};

bool MoreToTry(const Race& r) { return r.next < r.order.size(); }

// A non-blocking connect to `address`; the socket unless it failed at once.
Fd StartAttempt(const Address& address, bool& connected) {
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const int r =
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  connected = r == 0;
  if (r != 0 && errno != EINPROGRESS) fd.reset();
  return fd;
}

// Starts attempts until one is under way or has connected, or the addresses are used up.
void StartNext(Race& r) {
  while (MoreToTry(r)) {
    bool connected = false;
    Fd fd = StartAttempt(WithPort(r.order[r.next++], r.port), connected);
    if (connected) {
      r.winner = std::move(fd);
      return;
    }
    if (fd.valid()) {
      r.pending.push_back(std::move(fd));
      break;
    }
  }
  r.next_due = Clock::now() + kAttemptDelay;
}

// The handshake's outcome on a socket that poll reported: true when it connected.
bool Connected(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Waits until an attempt has an outcome or the next one is due; false when poll fails.
bool AwaitOutcome(Race& r) {
  const auto until = MoreToTry(r) ? std::min(r.deadline, r.next_due) : r.deadline;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  const auto ms = std::clamp<decltype(left)>(left, 0, 24 * 60 * 60 * 1000);
  std::vector<pollfd> watched;
  for (const Fd& fd : r.pending) watched.push_back({fd.get(), POLLOUT, 0});
  const int n = ::poll(watched.data(), watched.size(), static_cast<int>(ms));
  if (n < 0) return errno == EINTR;
  std::vector<Fd> still;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    if (watched[i].revents == 0) {
      still.push_back(std::move(r.pending[i]));
    } else if (!r.winner.valid() && Connected(watched[i].fd)) {
      r.winner = std::move(r.pending[i]);
    } else {
      r.next_due = Clock::now();  // a failed attempt hands over at once
    }
  }
  r.pending = std::move(still);
  return true;
}

bool MakeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

AddressList InterleaveFamilies(const AddressList& addresses) {
  if (addresses.empty()) return {};
  const int first = addresses.front().family();
  AddressList same, other, order;
  for (const Address& a : addresses) (a.family() == first ? same : other).push_back(a);
  for (std::size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) order.push_back(same[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

Fd ConnectFirst(const AddressList& addresses, std::uint16_t port, std::chrono::milliseconds limit) {
  if (limit <= limit.zero()) return {};
  Race r;
  r.order = InterleaveFamilies(addresses);
  r.port = port;
  r.deadline = Clock::now() + limit;
  StartNext(r);
  while (!r.winner.valid() && Clock::now() < r.deadline) {
    if (r.pending.empty() && !MoreToTry(r)) break;
    if (MoreToTry(r) && (r.pending.empty() || Clock::now() >= r.next_due)) {
      StartNext(r);
    } else if (!AwaitOutcome(r)) {
      break;
    }
  }
  // Losers and unfinished attempts close with `r`.
  if (r.winner.valid() && !MakeBlocking(r.winner.get())) r.winner.reset();
  return std::move(r.winner);
}

}  // namespace nimbel::net
