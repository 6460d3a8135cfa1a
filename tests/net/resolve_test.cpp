// ResolveHost and its parts: the dotted-shape test, the dotted conversion, the port's byte order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <array>
#include <cstring>

#include "net/resolve.h"

namespace nimbel::net {
namespace {

std::array<unsigned char, 4> AddressBytes(const sockaddr_in& address) {
  std::array<unsigned char, 4> bytes{};
  std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
  return bytes;
}

bool AllZero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// A record full of junk, so a test sees what ResolveHost clears.
sockaddr_in Dirty() {
  sockaddr_in address;
  std::memset(&address, 0xAB, sizeof address);
  return address;
}

TEST(ResolveHost, DottedTextFillsTheAddressInNetworkOrder) {
  sockaddr_in address = Dirty();
  ASSERT_TRUE(ResolveHost("10.1.2.3", address));
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(address.sin_port, 0);
  EXPECT_EQ(AddressBytes(address), (std::array<unsigned char, 4>{10, 1, 2, 3}));
  EXPECT_TRUE(AllZero(address.sin_zero, sizeof address.sin_zero));
}

TEST(ResolveHost, RejectedDottedTextStillSucceedsWithAllOnes) {
  sockaddr_in address = Dirty();
  ASSERT_TRUE(ResolveHost("300.1.2.3", address));
  EXPECT_EQ(address.sin_addr.s_addr, 0xFFFFFFFFu);
  EXPECT_EQ(address.sin_port, 0);
}

// Whether the system's own lookup knows "localhost" (a bare system may have no /etc/hosts).
bool SystemKnowsLocalhost() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* answer = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &answer) != 0) return false;
  ::freeaddrinfo(answer);
  return true;
}

TEST(ResolveHost, NameGoesToTheResolver) {
  if (!SystemKnowsLocalhost()) GTEST_SKIP() << "this system cannot resolve \"localhost\"";
  sockaddr_in address = Dirty();
  ASSERT_TRUE(ResolveHost("localhost", address)) << "no resolver answer for localhost";
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(address.sin_port, 0);
  EXPECT_EQ(AddressBytes(address)[0], 127);
  EXPECT_TRUE(AllZero(address.sin_zero, sizeof address.sin_zero));
}

// Names under the reserved .invalid domain never resolve. Both have three dots and would come
// back true with all ones if the shape test let them through instead of the resolver.
TEST(ResolveHost, NoAnswerLeavesOnlyTheFamily) {
  for (const char* host : {"a.b.c.invalid", "1.2.3.invalid"}) {
    SCOPED_TRACE(host);
    sockaddr_in address = Dirty();
    EXPECT_FALSE(ResolveHost(host, address));
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_TRUE(AllZero(&address.sin_port, sizeof address.sin_port));
    EXPECT_TRUE(AllZero(&address.sin_addr, sizeof address.sin_addr));
    EXPECT_TRUE(AllZero(address.sin_zero, sizeof address.sin_zero));
  }
}

TEST(IsDottedAddress, TakesThreeDotsAndFourNumbersOfAnyValue) {
  const struct {
    const char* host;
    bool dotted;
  } cases[] = {
      {"10.1.2.3", true},        {"0.0.0.0", true},
      {"300.1.2.3", true},       {"-1.2.3.4", true},
      {" 1.2.3.4", true},        {"1. 2.3.4", true},
      {"+1.2.3.4", true},        {"$a.0.0.1", true},
      {"$FFFFFFFF.0.0.0", true}, {"1.2.3", false},
      {"1..2.3", false},         {"1.2.3.4.", false},
      {"1.2.3.x", false},        {"a.b.c.d", false},
      {".1.2.3", false},         {"1.2.3.", false},
      {"1.2.3.4 ", false},       {"1.2.3.-", false},
      {"1.2.3.$", false},        {"", false},
      {"localhost", false},      {"1.2.3.2147483648", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDottedAddress(c.host), c.dotted) << '"' << c.host << '"';
  }
}

TEST(DottedToAddress, ProperTextInNetworkOrderRejectedTextAllOnes) {
  EXPECT_EQ(DottedToAddress("127.0.0.1"), htonl(0x7F000001u));
  EXPECT_EQ(DottedToAddress("192.168.10.20"), htonl(0xC0A80A14u));
  for (const char* rejected : {"300.1.2.3", "-1.2.3.4", "$a.0.0.1", " 1.2.3.4"}) {
    EXPECT_EQ(DottedToAddress(rejected), 0xFFFFFFFFu) << '"' << rejected << '"';
  }
}

TEST(PortToNetwork, PutsTheHighByteFirst) {
  const std::uint16_t port = PortToNetwork(110);
  std::array<unsigned char, 2> bytes{};
  std::memcpy(bytes.data(), &port, bytes.size());
  EXPECT_EQ(bytes, (std::array<unsigned char, 2>{0, 110}));
  const std::uint16_t high = PortToNetwork(0x1234);
  std::memcpy(bytes.data(), &high, bytes.size());
  EXPECT_EQ(bytes, (std::array<unsigned char, 2>{0x12, 0x34}));
}

}  // namespace
}  // namespace nimbel::net
