// The socket part of the system layer over real loopback sockets: the clamp rule, the readiness
// wait against deadlines in the past and far ahead, the connect and its outcomes, sends and
// receives that never wait, and the loopback listeners with their accept and mixed wait.
#include "sys/sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sys/deadline.h"

namespace nimbel::sys {
namespace {

using namespace std::chrono_literals;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(WaitMillis, RoundsUpAndNeverOverflows) {
  const struct {
    const char* what;
    Deadline deadline;
    int low, high;
  } cases[] = {
      {"passed", Deadline{Clock::now() - 1h}, 0, 0},
      {"now", Deadline{Clock::now()}, 0, 0},
      {"250 ms ahead", Deadline::After(250ms), 240, 250},
      {"ten years ahead", Deadline::After(std::chrono::hours(24 * 3650)),
       static_cast<int>(kLongestWait.count()), static_cast<int>(kLongestWait.count())},
      {"never", Deadline::Never(), static_cast<int>(kLongestWait.count()),
       static_cast<int>(kLongestWait.count())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int ms = WaitMillis(c.deadline);
    EXPECT_GE(ms, c.low);
    EXPECT_LE(ms, c.high);
  }
  // Rounded down, a wait of less than a millisecond would be 0 and spin until its deadline.
  const Deadline soon{Clock::now() + 400us};
  const int ms = WaitMillis(soon);
  if (!soon.passed()) {
    EXPECT_EQ(ms, 1);
  }
}

// A listener on 127.0.0.1 and the POSIX calls the tests need around the layer under test.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Address address;
  Listener() {
    const unsigned char loopback[4] = {127, 0, 0, 1};
    const Address any_port = Ipv4Address(loopback);
    sockaddr_in in{};
    std::memcpy(&in, any_port.bytes.data(), sizeof in);
    socklen_t length = sizeof in;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0)
      return;
    std::memcpy(address.bytes.data(), &in, sizeof in);
    address.length = sizeof in;
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool valid() const { return address.length != 0; }
  Socket Accept() const { return Socket(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)); }
};

// Connects through the layer: the outcome once the handshake is over (within 2 s).
ConnectState ConnectWithin(const Socket& socket, const Address& address) {
  ConnectState state = StartConnect(socket, address);
  if (state != ConnectState::kPending) return state;
  if (WaitSocket(socket, Interest::kWrite, Deadline::After(2s)).status != WaitStatus::kReady)
    return ConnectState::kPending;
  return FinishConnect(socket);
}

// Both ends of one connection: the client made by the layer, the server accepted.
class SocketTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!listener_.valid()) GTEST_SKIP() << "no loopback listener: " << std::strerror(errno);
    client_ = OpenStreamSocket(Family::kIpv4);
    ASSERT_TRUE(client_.valid());
    ASSERT_EQ(ConnectWithin(client_, listener_.address), ConnectState::kConnected);
    server_ = listener_.Accept();
    ASSERT_TRUE(server_.valid());
  }
  Listener listener_;
  Socket client_;
  Socket server_;
};

TEST_F(SocketTest, WaitWithADeadlineInThePastLooksOnce) {
  const auto start = Clock::now();
  const Deadline passed{Clock::now() - 1s};
  EXPECT_EQ(WaitSocket(client_, Interest::kRead, passed).status, WaitStatus::kTimedOut);
  ASSERT_EQ(Send(server_, "x").status, IoStatus::kDone);
  ASSERT_TRUE(WaitSocket(client_, Interest::kRead, Deadline::After(2s)).readable);
  const Readiness seen = WaitSocket(client_, Interest::kRead, passed);
  EXPECT_EQ(seen.status, WaitStatus::kReady);
  EXPECT_TRUE(seen.readable);
  EXPECT_LT(MsSince(start), 100);
}

TEST_F(SocketTest, WaitEndsAtItsDeadlineAndWakesForData) {
  auto start = Clock::now();
  EXPECT_EQ(WaitSocket(client_, Interest::kRead, Deadline::After(200ms)).status,
            WaitStatus::kTimedOut);
  EXPECT_GE(MsSince(start), 200);
  EXPECT_LT(MsSince(start), 400);
  std::thread later([this] {
    std::this_thread::sleep_for(50ms);
    static_cast<void>(Send(server_, "x"));
  });
  start = Clock::now();
  const Readiness seen = WaitSocket(client_, Interest::kRead, Deadline::Never());
  later.join();
  EXPECT_EQ(seen.status, WaitStatus::kReady);
  EXPECT_TRUE(seen.readable);
  EXPECT_LT(MsSince(start), 1000);
}

TEST_F(SocketTest, ReadWriteWaitTellsWhichWayIsReady) {
  Readiness seen = WaitSocket(client_, Interest::kReadWrite, Deadline::After(1s));
  EXPECT_EQ(seen.status, WaitStatus::kReady);
  EXPECT_TRUE(seen.writable);
  EXPECT_FALSE(seen.readable);
  Socket other = OpenStreamSocket(Family::kIpv4);
  ASSERT_EQ(ConnectWithin(other, listener_.address), ConnectState::kConnected);
  const Socket other_server = listener_.Accept();
  ASSERT_EQ(Send(other_server, "x").status, IoStatus::kDone);
  const Socket both[] = {std::move(client_), std::move(other)};
  const AnyReadiness any = WaitAny(both, Interest::kRead, Deadline::After(2s));
  ASSERT_EQ(any.status, WaitStatus::kReady);
  ASSERT_EQ(any.each.size(), 2u);
  EXPECT_FALSE(any.each[0].readable);
  EXPECT_TRUE(any.each[1].readable);
}

TEST_F(SocketTest, ReceiveNeverWaitsAndSeesTheClose) {
  char into[16];
  EXPECT_EQ(Receive(client_, into).status, IoStatus::kWouldBlock);
  ASSERT_EQ(Send(server_, "hello").status, IoStatus::kDone);
  ASSERT_TRUE(WaitSocket(client_, Interest::kRead, Deadline::After(2s)).readable);
  const IoResult got = Receive(client_, into);
  EXPECT_EQ(got.status, IoStatus::kDone);
  EXPECT_EQ(std::string(into, got.bytes), "hello");
  server_.Reset();
  ASSERT_TRUE(WaitSocket(client_, Interest::kRead, Deadline::After(2s)).readable);
  EXPECT_EQ(Receive(client_, into).status, IoStatus::kClosed);
}

// The peer never reads: every send returns at once, and once the buffers are full it takes
// nothing. To a peer that is gone the send fails, and no SIGPIPE ends the test.
TEST_F(SocketTest, SendNeverWaitsAndNeverRaisesASignal) {
  const std::string chunk(1 << 20, 's');
  const auto start = Clock::now();
  IoResult sent{IoStatus::kDone, 0};
  for (int i = 0; i < 256 && sent.status == IoStatus::kDone; ++i) sent = Send(client_, chunk);
  EXPECT_EQ(sent.status, IoStatus::kWouldBlock);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(WaitSocket(client_, Interest::kWrite, Deadline::After(100ms)).status,
            WaitStatus::kTimedOut);
  server_.Reset();  // unread data: the close resets the connection
  ASSERT_TRUE(WaitSocket(client_, Interest::kRead, Deadline::After(2s)).readable);
  for (int i = 0; i < 3 && sent.status != IoStatus::kFailed; ++i) sent = Send(client_, "QUIT\r\n");
  EXPECT_EQ(sent.status, IoStatus::kFailed);
}

TEST_F(SocketTest, PeerAddressIsTheListenersAndNoneUnconnected) {
  const auto peer = PeerAddress(client_);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(AddressText(*peer), "127.0.0.1");
  EXPECT_EQ(PortOf(*peer), PortOf(listener_.address));
  EXPECT_FALSE(PeerAddress(OpenStreamSocket(Family::kIpv4)).has_value());
  EXPECT_FALSE(PeerAddress(Socket()).has_value());
}

TEST(StartConnect, ToAClosedPortFails) {
  Address closed;
  {
    const Listener gone;
    ASSERT_TRUE(gone.valid());
    closed = gone.address;
  }
  const Socket socket = OpenStreamSocket(Family::kIpv4);
  ASSERT_TRUE(socket.valid());
  EXPECT_EQ(ConnectWithin(socket, closed), ConnectState::kFailed);
}

// The loopback address of `family` at `port`, as a browser on this machine connects to it.
Address LoopbackAt(Family family, std::uint16_t port) {
  if (family == Family::kIpv4) {
    const unsigned char loopback[4] = {127, 0, 0, 1};
    return WithPort(Ipv4Address(loopback), port);
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  in6.sin6_port = htons(port);
  Address address;
  std::memcpy(address.bytes.data(), &in6, sizeof in6);
  address.length = sizeof in6;
  return address;
}

// Both families at one port (the flow's redirect may reach either), each accepting exactly the
// connections that wait, and a second listener on a port in use refused.
TEST(ListenLoopback, AcceptsOnBothFamiliesAtOnePort) {
  const Listening v4 = ListenLoopback(Family::kIpv4);
  ASSERT_TRUE(v4.socket.valid());
  ASSERT_NE(v4.port, 0);
  EXPECT_FALSE(ListenLoopback(Family::kIpv4, v4.port).socket.valid());
  const Listening v6 = ListenLoopback(Family::kIpv6, v4.port);
  if (!v6.socket.valid()) GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(errno);
  EXPECT_EQ(v6.port, v4.port);
  for (const Listening* l : {&v4, &v6}) {
    const Family family = l == &v4 ? Family::kIpv4 : Family::kIpv6;
    SCOPED_TRACE(family == Family::kIpv4 ? "127.0.0.1" : "::1");
    EXPECT_FALSE(Accept(l->socket).valid()) << "nothing waits yet";
    const Socket client = OpenStreamSocket(family);
    ASSERT_EQ(ConnectWithin(client, LoopbackAt(family, l->port)), ConnectState::kConnected);
    const Socket accepted = Accept(l->socket);
    ASSERT_TRUE(accepted.valid());
    ASSERT_EQ(Send(client, "GET").status, IoStatus::kDone);
    ASSERT_TRUE(WaitSocket(accepted, Interest::kRead, Deadline::After(2s)).readable);
    char got[8];
    EXPECT_EQ(Receive(accepted, got).bytes, 3u);
  }
}

// The loopback flow's one wait: a pending connection, input on a pipe, or the deadline.
TEST(WaitReadable, TellsWhichOfTheListenersAndTheHandleIsReady) {
  Listening a = ListenLoopback(Family::kIpv4);
  Listening b = ListenLoopback(Family::kIpv4);
  ASSERT_TRUE(a.socket.valid() && b.socket.valid());
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const Socket sockets[] = {Socket(a.socket.release()), Socket(b.socket.release())};
  auto start = Clock::now();
  ReadableAmong seen = WaitReadable(sockets, ends[0], Deadline::After(150ms));
  EXPECT_EQ(seen.status, WaitStatus::kTimedOut);
  EXPECT_GE(MsSince(start), 150);
  const Socket client = OpenStreamSocket(Family::kIpv4);
  ASSERT_EQ(ConnectWithin(client, LoopbackAt(Family::kIpv4, b.port)), ConnectState::kConnected);
  seen = WaitReadable(sockets, kNoHandle, Deadline::After(2s));
  ASSERT_EQ(seen.status, WaitStatus::kReady);
  EXPECT_EQ(seen.sockets, (std::vector<bool>{false, true}));
  EXPECT_FALSE(seen.handle);
  ASSERT_TRUE(Accept(sockets[1]).valid());
  std::thread paste([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(::write(ends[1], "x\n", 2), 2);
  });
  start = Clock::now();
  seen = WaitReadable(sockets, ends[0], Deadline::Never());
  paste.join();
  EXPECT_EQ(seen.status, WaitStatus::kReady);
  EXPECT_EQ(seen.sockets, (std::vector<bool>{false, false}));
  EXPECT_TRUE(seen.handle);
  EXPECT_LT(MsSince(start), 1000);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(SysAddress, FamilyPortAndText) {
  const unsigned char bytes[4] = {10, 1, 2, 3};
  const Address a = WithPort(Ipv4Address(bytes), 110);
  EXPECT_EQ(FamilyOf(a), Family::kIpv4);
  EXPECT_EQ(PortOf(a), 110);
  EXPECT_EQ(AddressText(a), "10.1.2.3");
  EXPECT_EQ(FamilyOf(Address{}), Family::kOther);
  EXPECT_EQ(AddressText(Address{}), "");
  for (const char* text : {"127.0.0.1", "::1", "2001:db8::2"}) EXPECT_TRUE(IsIpAddressText(text));
  for (const char* text : {"127.1", "localhost", "[::1]", ""}) EXPECT_FALSE(IsIpAddressText(text));
}

}  // namespace
}  // namespace nimbel::sys
