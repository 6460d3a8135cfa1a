// ConnectFirst over real loopback sockets of both families: the first to connect wins, within
// the limit, on this thread, with no socket left behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "net/connect.h"
#include "support/fd.h"

namespace nimbel::net {
using test::Fd;
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// The system's record as an address.
template <typename Record>
Address FromRecord(const Record& record, std::size_t length = sizeof(Record)) {
  Address address;
  std::memcpy(address.bytes.data(), &record, length);
  address.length = length;
  return address;
}

// `ip` (IPv4 or IPv6 text) at `port`.
Address At(const char* ip, std::uint16_t port) {
  sockaddr_in in{};
  sockaddr_in6 in6{};
  if (::inet_pton(AF_INET, ip, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    return WithPort(FromRecord(in), port);
  }
  EXPECT_EQ(::inet_pton(AF_INET6, ip, &in6.sin6_addr), 1) << ip;
  in6.sin6_family = AF_INET6;
  return WithPort(FromRecord(in6), port);
}

Address LocalAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return FromRecord(storage, length);
}

int Domain(const Address& address) {
  return sys::FamilyOf(address) == sys::Family::kIpv6 ? AF_INET6 : AF_INET;
}
const sockaddr* Record(const Address& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes.data());
}
socklen_t Length(const Address& address) { return static_cast<socklen_t>(address.length); }

// A socket bound to `address` (port 0: the kernel picks); listening when backlog >= 0.
Fd Bound(const Address& address, int backlog) {
  Fd fd(::socket(Domain(address), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd.get(), Record(address), Length(address)) != 0) return {};
  if (backlog >= 0 && ::listen(fd.get(), backlog) != 0) return {};
  return fd;
}

long long MsSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

bool Readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) == 1;
}

bool ConnectPending(const Fd& sock, const Address& address, int wait_ms) {
  ::fcntl(sock.get(), F_SETFL, O_NONBLOCK);
  ::connect(sock.get(), Record(address), Length(address));
  pollfd p{sock.get(), POLLOUT, 0};
  return ::poll(&p, 1, wait_ms) == 0;
}

// A listener that never completes another handshake: with backlog 0 its accept queue is full
// after one connection, and the kernel then drops further SYNs unanswered.
struct SilentPeer {
  explicit SilentPeer(const Address& at) : listener(Bound(at, 0)), address(at) {}
  Fd listener;
  Address address;
  std::vector<Fd> fillers;

  // True once a connection attempt has stayed unanswered.
  bool Silence() {
    for (int i = 0; listener.valid() && i < 8; ++i) {
      fillers.emplace_back(::socket(Domain(address), SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (ConnectPending(fillers.back(), address, 200)) return true;
    }
    return false;
  }
};

int Entries(const char* dir) {
  const std::filesystem::directory_iterator entries(dir);
  return static_cast<int>(std::distance(begin(entries), end(entries)));
}
int ThreadCount() { return Entries("/proc/self/task"); }
int OpenFds() { return Entries("/proc/self/fd"); }

// Every address of one list has the same port, as the resolver gives them: a listener on
// 127.0.0.1 picks it, and the other loopback addresses (127.0.0.2 and on, ::1) use it too.
// Every call, whatever its outcome, starts no thread and leaves no socket of its own open.
class ConnectFirstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.valid());
    threads_before_ = ThreadCount();
    fds_before_ = OpenFds();
  }
  void TearDown() override {
    EXPECT_EQ(ThreadCount(), threads_before_) << "a thread was started";
    EXPECT_EQ(OpenFds(), fds_before_) << "a socket was left open";
  }
  std::uint16_t port() const { return port_; }
  Address Working() const { return At("127.0.0.1", port_); }
  // Nothing listens there: a connection is refused at once.
  Address Refused(const char* ip) const { return At(ip, port_); }
  // True when a connection waits in the working listener's queue; accepts and drops it.
  bool Reached() const {
    if (!Readable(listener_.get(), 200)) return false;
    const Fd accepted(::accept(listener_.get(), nullptr, nullptr));
    return accepted.valid();
  }

 private:
  Fd listener_ = Bound(At("127.0.0.1", 0), 8);
  std::uint16_t port_ = sys::PortOf(LocalAddress(listener_.get()));
  int threads_before_ = 0;
  int fds_before_ = 0;
};

// Commands are small writes: the connected socket must not hold one back for an ACK.
bool NoDelay(const sys::Socket& sock) {
  int on = 0;
  socklen_t size = sizeof on;
  const int fd = static_cast<int>(sock.native());
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

TEST_F(ConnectFirstTest, ListenerOfEitherFamilyConnectsWithNoDelay) {
  const Fd v6 = Bound(At("::1", port()), 4);
  if (!v6.valid()) GTEST_SKIP() << "no IPv6 loopback here";
  for (const Address& address : {Working(), At("::1", port())}) {
    const bool v4 = sys::FamilyOf(address) == sys::Family::kIpv4;
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    const auto start = steady_clock::now();
    const sys::Socket sock = ConnectFirst({address}, port(), 5s);
    EXPECT_LT(MsSince(start), 100);
    ASSERT_TRUE(sock.valid());
    EXPECT_TRUE(NoDelay(sock));
    EXPECT_TRUE(v4 ? Reached() : Readable(v6.get(), 200));
  }
}

TEST_F(ConnectFirstTest, RefusalsMoveOnAtOnce) {
  const struct {
    const char* what;
    AddressList addresses;
    bool connects;
    std::vector<AttemptEnd> record;  // in the order the attempts started
  } cases[] = {
      {"every address refused",
       {Refused("127.0.0.2"), Refused("::1"), Refused("127.0.0.3")},
       false,
       {AttemptEnd::kFailed, AttemptEnd::kFailed, AttemptEnd::kFailed}},
      {"refused, then working",
       {Refused("127.0.0.2"), Refused("127.0.0.3"), Working()},
       true,
       {AttemptEnd::kFailed, AttemptEnd::kFailed, AttemptEnd::kConnected}},
      {"no address", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = steady_clock::now();
    ConnectRecord record;
    const sys::Socket sock = ConnectFirst(c.addresses, port(), 5s, &record);
    EXPECT_LT(MsSince(start), 100);
    EXPECT_EQ(sock.valid(), c.connects);
    EXPECT_EQ(Reached(), c.connects);
    std::vector<AttemptEnd> ends;
    for (const auto& attempt : record) ends.push_back(attempt.end);
    EXPECT_EQ(ends, c.record);
    const AddressList order = InterleaveFamilies(c.addresses);
    for (std::size_t i = 0; i < record.size() && i < order.size(); ++i) {
      EXPECT_EQ(AddressText(record[i].address), AddressText(WithPort(order[i], port())));
    }
  }
}

// The black-holed first address does not hold up the next one beyond the attempt delay, and
// the losing attempt is closed at once.
TEST_F(ConnectFirstTest, SilentFirstAddressGivesWayAfterTheAttemptDelay) {
  SilentPeer silent(At("127.0.0.2", port()));
  if (!silent.Silence()) GTEST_SKIP() << "the loopback stack answered every SYN; no silent peer";
  const int fds_with_peer = OpenFds();
  const auto start = steady_clock::now();
  ConnectRecord record;
  const sys::Socket sock = ConnectFirst({silent.address, Working()}, port(), 5s, &record);
  const long long elapsed = MsSince(start);
  ASSERT_TRUE(sock.valid());
  EXPECT_GE(elapsed, kAttemptDelay.count());
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0].end, AttemptEnd::kUnfinished);
  EXPECT_GE(record[0].took, kAttemptDelay);
  EXPECT_EQ(record[1].end, AttemptEnd::kConnected);
  EXPECT_LT(record[1].took, record[0].took);
  EXPECT_LT(elapsed, kAttemptDelay.count() + 200);
  EXPECT_TRUE(Reached());
  EXPECT_EQ(OpenFds(), fds_with_peer + 1) << "only the winner stays open";
}

TEST_F(ConnectFirstTest, SilentAddressesTimeOutAtTheLimit) {
  SilentPeer silent(At("127.0.0.2", port()));
  if (!silent.Silence()) GTEST_SKIP() << "the loopback stack answered every SYN; no silent peer";
  const auto start = steady_clock::now();
  EXPECT_FALSE(ConnectFirst({silent.address, silent.address}, port(), 2s).valid());
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 2000);
  EXPECT_LE(elapsed, 2100);
}

TEST_F(ConnectFirstTest, LimitOfZeroOrLessTriesNothing) {
  for (const milliseconds limit : {0ms, -5ms}) {
    SCOPED_TRACE(limit.count());
    const auto start = steady_clock::now();
    EXPECT_FALSE(ConnectFirst({Working()}, port(), limit).valid());
    EXPECT_LT(MsSince(start), 20);
    EXPECT_FALSE(Reached());
  }
}

TEST(InterleaveFamilies, AlternatesStartingWithTheFirstFamily) {
  const Address a = At("::1", 1), b = At("2001:db8::2", 1), c = At("2001:db8::3", 1);
  const Address x = At("127.0.0.1", 1), y = At("10.0.0.2", 1);
  const struct {
    AddressList in;
    AddressList out;
  } cases[] = {
      {{a, b, c, x, y}, {a, x, b, y, c}},
      {{x, a, b, c}, {x, a, b, c}},
      {{x, y, a}, {x, a, y}},
      {{a, b}, {a, b}},
      {{}, {}},
  };
  for (const auto& [in, out] : cases) {
    const AddressList order = InterleaveFamilies(in);
    ASSERT_EQ(order.size(), out.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(AddressText(order[i]), AddressText(out[i])) << "position " << i;
    }
  }
}

}  // namespace
}  // namespace nimbel::net
