// ConnectWithin over real loopback sockets, its seconds clock, and the platform's sleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "net/connect.h"
#include "net/platform.h"

namespace nimbel::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Fd NewSocket() { return Fd(::socket(AF_INET, SOCK_STREAM, 0)); }

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

sockaddr_in LocalAddress(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return address;
}

// A socket bound to a free loopback port; listening when backlog >= 0.
Fd BoundSocket(int backlog) {
  Fd fd = NewSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  if (backlog >= 0 && ::listen(fd.get(), backlog) != 0) return {};
  return fd;
}

long long MsSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

bool ConnectPending(const Fd& sock, const sockaddr_in& address, int wait_ms) {
  ::fcntl(sock.get(), F_SETFL, O_NONBLOCK);
  ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  pollfd p{sock.get(), POLLOUT, 0};
  return ::poll(&p, 1, wait_ms) == 0;
}

// A listener that never completes another handshake: with backlog 0 its accept queue is full
// after one connection, and the kernel then drops further SYNs unanswered.
struct SilentPeer {
  Fd listener = BoundSocket(0);
  std::vector<Fd> fillers;
  sockaddr_in address = LocalAddress(listener.get());

  // True once a connection attempt has stayed unanswered.
  bool Silence() {
    for (int i = 0; i < 8; ++i) {
      fillers.push_back(NewSocket());
      if (ConnectPending(fillers.back(), address, 200)) return true;
    }
    return false;
  }
};

int ThreadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// A joined thread leaves the task list a moment after join returns, so allow it a second.
bool ThreadCountReturnsTo(int expected) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(1);
  while (ThreadCount() != expected) {
    if (steady_clock::now() > deadline) return false;
    DosSleep(1);
  }
  return true;
}

// Every call, whatever its outcome, must leave no worker behind.
class ConnectWithinTest : public ::testing::Test {
 protected:
  // ThreadSanitizer starts a thread of its own with the first thread; let that happen first.
  static void SetUpTestSuite() {
    std::thread([] {}).join();
  }
  void SetUp() override { threads_before_ = ThreadCount(); }
  void TearDown() override {
    EXPECT_TRUE(ThreadCountReturnsTo(threads_before_)) << "a worker runs on";
  }

 private:
  int threads_before_ = 0;
};

TEST_F(ConnectWithinTest, ListenerThatAcceptsConnectsAfterAtLeastOnePoll) {
  const Fd listener = BoundSocket(4);
  ASSERT_TRUE(listener.valid());
  Fd sock = NewSocket();
  const auto start = steady_clock::now();
  EXPECT_EQ(ConnectWithin(sock, LocalAddress(listener.get()), 5), 0);
  EXPECT_GE(MsSince(start), 10);
  ASSERT_TRUE(sock.valid());
  EXPECT_TRUE(IsOpen(sock.get()));
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  const Fd accepted(::accept(listener.get(), nullptr, nullptr));
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  ASSERT_EQ(::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
  EXPECT_EQ(peer.sin_port, LocalAddress(sock.get()).sin_port);
}

TEST_F(ConnectWithinTest, RefusalIsReportedAtOnceAndTheSocketStaysOpen) {
  const Fd closed_port = BoundSocket(-1);  // bound, never listening: connects are refused
  ASSERT_TRUE(closed_port.valid());
  Fd sock = NewSocket();
  const auto start = steady_clock::now();
  EXPECT_EQ(ConnectWithin(sock, LocalAddress(closed_port.get()), 5), -1);
  EXPECT_LT(MsSince(start), 100);
  ASSERT_TRUE(sock.valid());
  EXPECT_TRUE(IsOpen(sock.get()));
}

TEST_F(ConnectWithinTest, InvalidSocketFailsAtOnce) {
  const Fd listener = BoundSocket(4);
  Fd none;
  const auto start = steady_clock::now();
  EXPECT_EQ(ConnectWithin(none, LocalAddress(listener.get()), 5), -1);
  EXPECT_LT(MsSince(start), 100);
}

TEST_F(ConnectWithinTest, UnansweredPeerTimesOutAndClosesTheSocket) {
  SilentPeer peer;
  ASSERT_TRUE(peer.listener.valid());
  if (!peer.Silence()) GTEST_SKIP() << "the loopback stack answered every SYN; no silent peer";
  Fd sock = NewSocket();
  const int fd = sock.get();
  const auto start = steady_clock::now();
  EXPECT_EQ(ConnectWithin(sock, peer.address, 2), -1);
  const long long elapsed = MsSince(start);
  // Whole-second start: a limit of 2 ends after more than 1 and at most 2 seconds (plus a poll).
  EXPECT_GE(elapsed, 1000);
  EXPECT_LE(elapsed, 2500);
  EXPECT_FALSE(sock.valid());
  EXPECT_FALSE(IsOpen(fd));
}

TEST_F(ConnectWithinTest, LimitOfZeroOrLessEndsAtTheNextClockTick) {
  SilentPeer peer;
  ASSERT_TRUE(peer.listener.valid());
  if (!peer.Silence()) GTEST_SKIP() << "the loopback stack answered every SYN; no silent peer";
  for (const std::int32_t limit : {0, -5}) {
    SCOPED_TRACE(limit);
    Fd sock = NewSocket();
    const auto start = steady_clock::now();
    EXPECT_EQ(ConnectWithin(sock, peer.address, limit), -1);
    EXPECT_LE(MsSince(start), 1500);
    EXPECT_FALSE(sock.valid());
  }
}

// Waits until just before the seconds clock ticks, so a wait started now first looks after it.
bool AwaitEndOfSecond() {
  const auto deadline = steady_clock::now() + std::chrono::seconds(3);
  while (steady_clock::now() < deadline) {
    const std::int64_t phase = MillisecondCount() % 1000;
    if (phase >= 990 && phase <= 996) return true;
    if (phase < 980) DosSleep(1);
  }
  return false;
}

TEST_F(ConnectWithinTest, SuccessSeenAsTheTimeRunsOutCountsAsTimeOut) {
  const Fd listener = BoundSocket(4);
  ASSERT_TRUE(listener.valid());
  Fd sock = NewSocket();
  ASSERT_TRUE(AwaitEndOfSecond());
  EXPECT_EQ(ConnectWithin(sock, LocalAddress(listener.get()), 0), -1);
  EXPECT_FALSE(sock.valid());
  pollfd p{listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 1) << "the connect itself should have succeeded";
}

// The clock may tick between reading it and TimeUp; read again until it held still.
bool TimeUpAfter(std::int32_t elapsed, std::int32_t limit) {
  for (;;) {
    const std::int32_t now = ClockSeconds();
    const bool up = TimeUp(now - elapsed, limit);
    if (ClockSeconds() == now) return up;
  }
}

TEST(TimeUp, NeedsTheLimitReachedAndTheClockMoved) {
  const struct {
    std::int32_t elapsed;
    std::int32_t limit;
    bool up;
  } cases[] = {
      {0, 0, false},    {0, -5, false}, {1, 0, true},      {1, -3, true},
      {1, 1, true},     {1, 2, false},  {119, 120, false}, {120, 120, true},
      {121, 120, true}, {-1, 0, false}, {-1, -1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeUpAfter(c.elapsed, c.limit), c.up)
        << c.elapsed << " s elapsed, limit " << c.limit;
  }
}

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

TEST(DosSleep, SleepsItsFullTimeThroughSignals) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = CountSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  g_signals = 0;
  const pthread_t sleeper = ::pthread_self();
  std::thread interrupter([sleeper] {
    std::this_thread::sleep_for(milliseconds(30));
    ::pthread_kill(sleeper, SIGUSR1);
  });
  const auto start = steady_clock::now();
  DosSleep(200);
  const long long elapsed = MsSince(start);
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(g_signals.load(), 1);
  EXPECT_GE(elapsed, 200);
}

}  // namespace
}  // namespace nimbel::net
