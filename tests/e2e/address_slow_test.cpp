// The built program against addresses and a resolver that never answer: it gives up at the
// 120-second limit with its failure text, holding no thread or socket it does not need.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/address_support.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SlowAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer adds a thread of its own and sleeps a second at exit.
    GTEST_SKIP() << "thread counts and exit times are those of a build without ThreadSanitizer";
#endif
    const std::string why = EnterNetworkNamespace();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!AddSilentAddresses()) GTEST_SKIP() << "no veth pair here";
  }
};

struct Outcome {
  ProcessResult process;
  long long ms = 0;
  int threads = -1;  // while it waited
  int sockets = -1;
};

Outcome RunUntilItGivesUp(const std::string& host, const Files& files) {
  TempDir dir;
  EXPECT_TRUE(WriteFile(dir / "nimbel.cfg", AddressConfig(host, 110)));
  const auto start = Clock::now();
  ChildProcess child = StartNimbel(dir, files, 150s);
  std::this_thread::sleep_for(5s);
  Outcome out;
  out.threads = ThreadsOf(child.pid());
  out.sockets = SocketsOf(child.pid());
  out.process = WaitProcess(child);
  out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return out;
}

// Both addresses are tried (the second 250 ms after the first) on the one thread, and both
// attempts are given up at the limit.
TEST_F(SlowAddresses, EveryAddressSilentFailsAtTheLimit) {
  const Outcome out = RunUntilItGivesUp(
      "dead.test", {.hosts = "2001:db8::2 dead.test\n10.6.0.2 dead.test\n", .resolv_conf = ""});
  EXPECT_EQ(out.threads, 1);
  EXPECT_EQ(out.sockets, 2);
  EXPECT_FALSE(out.process.timed_out);
  EXPECT_EQ(out.process.exit_code, 0);
  EXPECT_NE(out.process.out.find("Connecting to dead.test...\r\nCan NOT connect."),
            std::string::npos)
      << out.process.out;
  EXPECT_GE(out.ms, 120'000);
  EXPECT_LT(out.ms, 121'000);
}

// The system resolver would wait 150 s and more for a name server that never answers; the
// program gives up at its limit and ends although the look-up is still under way.
TEST_F(SlowAddresses, ResolverThatNeverAnswersFailsAtTheLimit) {
  const Outcome out = RunUntilItGivesUp(
      "never.test", {.hosts = "127.0.0.1 localhost\n",
                     .resolv_conf = "nameserver 10.6.0.2\noptions timeout:30 attempts:5\n"});
  EXPECT_EQ(out.sockets, 1) << "the look-up's own socket";
  EXPECT_FALSE(out.process.timed_out);
  EXPECT_EQ(out.process.exit_code, 0);
  EXPECT_NE(out.process.out.find("Can't resolve pop3 host!"), std::string::npos) << out.process.out;
  EXPECT_GE(out.ms, 120'000);
  EXPECT_LT(out.ms, 121'000);
}

}  // namespace
}  // namespace nimbel::test
