// ResolveHost and its parts: the dotted-shape test, the strict dotted conversion, IPv6 literals,
// names through the resolver, and the look-up's time limit.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/lookup.h"
#include "net/resolve.h"

namespace nimbel::net {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

std::vector<std::string> Texts(const AddressList& addresses) {
  std::vector<std::string> texts;
  for (const Address& a : addresses) texts.push_back(AddressText(a));
  return texts;
}

// A list with something in it, so a test sees what ResolveHost replaces.
AddressList Dirty() {
  const unsigned char junk[4] = {9, 9, 9, 9};
  return {WithPort(Ipv4Address(junk), 99)};
}

// Texts that never need a resolver: what each gives, true or false and the addresses.
TEST(ResolveHost, AddressTextsNeedNoLookUp) {
  const struct {
    const char* host;
    bool ok;
    std::vector<std::string> addresses;
  } cases[] = {
      {"10.1.2.3", true, {"10.1.2.3"}},
      {"127.0.0.010", true, {"127.0.0.10"}},  // decimal, never octal
      // Of the dotted shape but no address: never looked up, and connecting to none fails.
      {"300.1.2.3", true, {}},
      {"127.0.0.$a", true, {}},
      {"-1.2.3.4", true, {}},
      // What getaddrinfo would read as an IPv4 number is no address here.
      {"127.1", false, {}},
      {"0x7f.1", false, {}},
      {"2130706433", false, {}},
      {"127.0.0.1 ", false, {}},
      {"[127.0.0.1]", false, {}},
      {"::1", true, {"::1"}},
      {"[::1]", true, {"::1"}},
      {"2001:db8::25", true, {"2001:db8::25"}},
      {"[2001:db8::25]", true, {"2001:db8::25"}},
      {"[localhost]", false, {}},  // brackets hold an IPv6 literal only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    AddressList addresses = Dirty();
    EXPECT_EQ(ResolveHost(c.host, addresses, 0ms), c.ok);
    EXPECT_EQ(Texts(addresses), c.addresses);
    for (const Address& a : addresses) EXPECT_EQ(sys::PortOf(a), 0);
  }
}

// Whether the system's own lookup knows "localhost" (a bare system may have no /etc/hosts).
bool SystemKnowsLocalhost() {
  addrinfo* answer = nullptr;
  if (::getaddrinfo("localhost", nullptr, nullptr, &answer) != 0) return false;
  ::freeaddrinfo(answer);
  return true;
}

TEST(ResolveHost, NameGoesToTheResolver) {
  if (!SystemKnowsLocalhost()) GTEST_SKIP() << "this system cannot resolve \"localhost\"";
  AddressList addresses = Dirty();
  ASSERT_TRUE(ResolveHost("localhost", addresses, 10s)) << "no resolver answer for localhost";
  for (const std::string& text : Texts(addresses)) {
    EXPECT_TRUE(text == "::1" || text.starts_with("127.")) << text;
  }
}

// Names under the reserved .invalid domain never resolve. Both have three dots and would come
// back true if the shape test let them through instead of the resolver.
TEST(ResolveHost, NoAnswerLeavesNoAddress) {
  for (const char* host : {"a.b.c.invalid", "1.2.3.invalid"}) {
    SCOPED_TRACE(host);
    AddressList addresses = Dirty();
    EXPECT_FALSE(ResolveHost(host, addresses, 10s));
    EXPECT_TRUE(addresses.empty());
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

TEST(DottedToAddress, ReadsFourPlainDecimalBytes) {
  const struct {
    const char* host;
    std::optional<std::string> address;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"01.02.03.04", "1.2.3.4"},
      {"127.0.0.010", "127.0.0.10"},
      {"0000000255.0.0.0", "255.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.0.0.0", std::nullopt},
      {"1.2.3.99999999999", std::nullopt},
      {"$7f.0.0.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"-1.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<Address> address = DottedToAddress(c.host);
    ASSERT_EQ(address.has_value(), c.address.has_value());
    if (address) {
      EXPECT_EQ(AddressText(*address), *c.address);
    }
  }
}

AddressList AnswerLoopback(const std::string&, HostForm) {
  const unsigned char loopback[4] = {127, 0, 0, 1};
  return {Ipv4Address(loopback)};
}

AddressList AnswerAfterAMinute(const std::string& host, HostForm form) {
  std::this_thread::sleep_for(60s);
  return AnswerLoopback(host, form);
}

int ThreadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// A joined thread leaves the task list a moment after join returns: allow it some seconds, which
// an emulated arm64 run on a busy machine needs.
bool ThreadCountReturnsTo(int expected) {
  const auto deadline = steady_clock::now() + 5s;
  while (ThreadCount() != expected) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LookUpWithin, AnswerInTimeIsTakenAndItsHelperJoined) {
  std::thread([] {}).join();  // ThreadSanitizer starts a thread of its own with the first one
  const int threads = ThreadCount();
  AddressList found;
  ASSERT_TRUE(LookUpWithin("x", 5s, found, &AnswerLoopback));
  EXPECT_EQ(Texts(found), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(ThreadCountReturnsTo(threads));
}

// The late helper is left to itself: this test process then ends while it still sleeps.
TEST(LookUpWithin, LateAnswerIsNoAnswerAtTheLimit) {
  AddressList found;
  const auto start = steady_clock::now();
  EXPECT_FALSE(LookUpWithin("x", 300ms, found, &AnswerAfterAMinute));
  const auto elapsed = steady_clock::now() - start;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 500ms);
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace nimbel::net
