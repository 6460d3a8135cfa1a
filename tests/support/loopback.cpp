// Connected loopback TCP pairs and a thread that feeds scripted bytes into one end.
#include "support/loopback.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "support/sockets.h"

namespace nimbel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Rounding up keeps a last fraction of a millisecond as a wait: 0.3 ms left polls for 1 ms. A
// passed deadline gives 0, the same as a poll timeout.
int PollFor(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count()));
}

}  // namespace

LoopbackPair MakeLoopbackPair() {
  // Port 0 lets the kernel choose. The connect below completes from the listen backlog, so one
  // thread can connect first and accept afterwards.
  const test::Fd listener = ListenLoopback(0);
  if (!listener.valid()) return {};
  test::Fd client = ConnectLoopback(LocalPort(listener.get()));
  if (!client.valid()) return {};
  test::Fd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server.valid()) return {};
  return {std::move(client), std::move(server)};
}

bool SendAll(const test::Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WaitQueued(const test::Fd& fd, std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd.get(), FIONREAD, &queued) != 0) return false;
    // FIONREAD only counts the queued bytes, so they stay there for a later read.
    if (static_cast<std::size_t>(queued) >= n) return true;
    if (Clock::now() >= deadline) return false;
    // poll reports readable as soon as anything is queued; wait in short steps for the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string ReceiveFor(const test::Fd& fd, std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string got;
  char chunk[4096];
  while (got.size() < n && PollFor(fd.get(), deadline) > 0) {
    const ssize_t r = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    // Readiness can be gone by the time of the read; polling again keeps the same deadline.
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    // A chunk is kept whole, so the result can exceed `n`: with `n` 10 and 50 bytes queued, all 50
    // come back.
    got.append(chunk, static_cast<std::size_t>(r));
  }
  return got;
}

Feeder::Feeder(test::Fd peer, std::vector<Segment> segments, AfterFeed after)
    : peer_(std::move(peer)), segments_(std::move(segments)), after_(after) {
  thread_ = std::thread([this] { Run(); });
}

Feeder::~Feeder() {
  {
    // Run resets `peer_` under this mutex too, so the shutdown cannot hit a descriptor already
    // closed. It goes before the join because it makes a blocked send return.
    std::lock_guard lock(mutex_);
    stop_ = true;
    if (peer_.valid()) ::shutdown(peer_.get(), SHUT_RDWR);
  }
  wake_.notify_all();
  thread_.join();
}

bool Feeder::WaitDone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, limit, [this] { return done_; });
}

void Feeder::Run() {
  for (const Segment& segment : segments_) {
    {
      std::unique_lock lock(mutex_);
      // False means that the delay ran out without a stop, so the segment is due.
      if (wake_.wait_for(lock, segment.delay, [this] { return stop_; })) return;
    }
    // A failed send skips the remaining segments but still reaches `done_`, so WaitDone need not
    // wait out its limit.
    if (!SendAll(peer_, segment.bytes)) break;
  }
  std::lock_guard lock(mutex_);
  // Closing comes before `done_` under one lock, so whoever sees `done_` also finds the peer
  // closed.
  if (after_ == AfterFeed::kClose) peer_.reset();
  done_ = true;
  wake_.notify_all();
}

}  // namespace nimbel::test
