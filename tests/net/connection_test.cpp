// The connection's line reader, waits and sends, over real loopback sockets.
#include "net/connection.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace nimbel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AfterFeed;
using test::Segment;

struct Delivery {
  std::string text;
  bool continues = false;
  friend bool operator==(const Delivery&, const Delivery&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Delivery& d) {
    return os << testing::PrintToString(d.text) << (d.continues ? " (continues)" : "");
  }
};

// Distinct, position-dependent characters, so that a lost or repeated piece shows.
std::string Pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

std::string ShortLines(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

std::vector<Delivery> ShortLineDeliveries(int count) {
  std::vector<Delivery> v;
  for (int i = 0; i < count; ++i) v.push_back({"line " + std::to_string(i)});
  return v;
}

Delivery Taken(const LineBuffer& line) {
  EXPECT_EQ(line.data[line.length], '\0') << "line not zero-terminated";
  return {std::string(line.text()), line.continues};
}

std::chrono::milliseconds CpuTime() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<std::chrono::milliseconds>(us(usage.ru_utime) +
                                                               us(usage.ru_stime));
}

// What the session's loop gets: lines until the closed flag, waiting in between.
struct Drained {
  std::vector<Delivery> lines;
  bool closed = false;
};

Drained Drain(Connection& c, std::chrono::seconds limit = 20s) {
  Drained d;
  LineBuffer line;
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (ReceiveLine(c, line, d.closed)) {
      d.lines.push_back(Taken(line));
    } else if (d.closed) {
      break;
    } else {
      static_cast<void>(WaitReadable(c));
    }
  }
  return d;
}

class LoopbackTest : public testing::Test {
 protected:
  void SetUp() override {
    pair_ = test::MakeLoopbackPair();
    if (!pair_.client.valid()) GTEST_SKIP() << "no loopback TCP pair: " << std::strerror(errno);
  }
  Connection Client(std::chrono::milliseconds idle = 5s) {
    return MakeConnection(std::move(pair_.client), idle);
  }
  test::Feeder Feed(std::vector<Segment> segments, AfterFeed after) {
    return test::Feeder(std::move(pair_.server), std::move(segments), after);
  }
  test::LoopbackPair pair_;
};

// Queued bytes (sent at once, the peer staying open): the lines delivered, then what stays.
struct QueuedCase {
  const char* name;
  std::string queued;
  std::vector<Delivery> lines;
  std::string left;
  friend void PrintTo(const QueuedCase& tc, std::ostream* os) { *os << tc.name; }
};

class ReceiveLineQueued : public LoopbackTest, public testing::WithParamInterface<QueuedCase> {};

TEST_P(ReceiveLineQueued, DeliversLinesAndLeavesTheRest) {
  const QueuedCase& tc = GetParam();
  ASSERT_TRUE(test::SendAll(pair_.server, tc.queued));
  ASSERT_TRUE(test::WaitQueued(pair_.client, tc.queued.size(), 2s));
  Connection c = Client();
  LineBuffer line;
  bool closed = true;
  for (const Delivery& expected : tc.lines) {
    ASSERT_TRUE(ReceiveLine(c, line, closed)) << "expected " << expected;
    EXPECT_EQ(Taken(line), expected);
    EXPECT_FALSE(closed);
  }
  closed = false;
  EXPECT_FALSE(ReceiveLine(c, line, closed));
  EXPECT_FALSE(closed);
  closed = true;
  EXPECT_FALSE(ReceiveLine(c, line, closed)) << "nothing more, the peer open: no line";
  EXPECT_TRUE(closed) << "the closed flag must stay untouched";
  EXPECT_EQ(std::string(Buffered(c).data(), Buffered(c).size()), tc.left);
}

const std::string kLong = Pattern(10'000);
const std::string k4096 = Pattern(4096, 3);

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveLineQueued,
    testing::Values(
        QueuedCase{"NothingQueued", "", {}, ""},
        QueuedCase{"CrLfLines", "abc\r\ndef\r\n", {{"abc"}, {"def"}}, ""},
        QueuedCase{"LfLine", "abc\n", {{"abc"}}, ""}, QueuedCase{"CrLfAlone", "\r\n", {{""}}, ""},
        QueuedCase{"LfAlone", "\n", {{""}}, ""},
        QueuedCase{"CrBeforeLfStaysInLine", "abc\rdef\n", {{"abc\rdef"}}, ""},
        QueuedCase{"OnlyTheCrBeforeLfGoes", "abc\r\r\n", {{"abc\r"}}, ""},
        QueuedCase{"LoneCrEndsLine", "abc\rdef", {{"abc"}}, "def"},
        QueuedCase{"NoLineEndTakesNothing", "abc\r\nde", {{"abc"}}, "de"},
        QueuedCase{"ZeroByteNeitherHidesNorCuts",
                   std::string("ab\0cd\r\nef\n", 10),
                   {{std::string("ab\0cd", 5)}, {"ef"}},
                   ""},
        QueuedCase{
            "ZeroByteBeforeLoneCr", std::string("a\0b\rc", 5), {{std::string("a\0b", 3)}}, "c"},
        QueuedCase{"ManyShortLinesBeyondOneView", ShortLines(700), ShortLineDeliveries(700), ""},
        QueuedCase{"LongLineInPieces",
                   kLong + "\r\n",
                   {{kLong.substr(0, 4096), true},
                    {kLong.substr(4096, 4096), true},
                    {kLong.substr(8192), false}},
                   ""},
        QueuedCase{"Exactly4096", k4096 + "\r\n", {{k4096, true}, {"", false}}, ""},
        QueuedCase{"CrLfStraddlesTheView", k4096.substr(1) + "\r\n", {{k4096.substr(1)}}, ""},
        QueuedCase{"DotAfterPieceIsAContinuation", k4096 + ".\r\n", {{k4096, true}, {"."}}, ""},
        QueuedCase{"LfInViewBeatsCr",
                   "ab\r" + kLong.substr(0, 4000) + "\n",
                   {{"ab\r" + kLong.substr(0, 4000)}},
                   ""},
        QueuedCase{"CrCountsWhenLfIsOutOfView",
                   "ab\r" + kLong.substr(0, 4100) + "\nz",
                   {{"ab"}, {kLong.substr(0, 4096), true}, {kLong.substr(4096, 4)}},
                   "z"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A scripted feed, then a close or silence: everything the session's loop receives.
struct FeedCase {
  const char* name;
  std::vector<Segment> segments;
  AfterFeed after;
  std::vector<Delivery> lines;
  friend void PrintTo(const FeedCase& tc, std::ostream* os) { *os << tc.name; }
};

class ReceiveLineFeed : public LoopbackTest, public testing::WithParamInterface<FeedCase> {};

TEST_P(ReceiveLineFeed, DeliversExactlyWhatWasSent) {
  const FeedCase& tc = GetParam();
  Connection c = Client(300ms);
  auto feeder = Feed(tc.segments, tc.after);
  const Drained got = Drain(c);
  EXPECT_EQ(got.lines, tc.lines);
  EXPECT_TRUE(got.closed);
  LineBuffer line;
  bool closed = false;
  EXPECT_FALSE(ReceiveLine(c, line, closed));
  EXPECT_TRUE(closed) << "a closed connection stays closed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveLineFeed,
    testing::Values(
        FeedCase{"CloseBeforeAnything", {}, AfterFeed::kClose, {}},
        FeedCase{"LineThenClose", {{"abc\r\n"}}, AfterFeed::kClose, {{"abc"}}},
        FeedCase{
            "PartialLineThenClose", {{"abc\r\ndef"}}, AfterFeed::kClose, {{"abc"}, {"def", true}}},
        FeedCase{"SplitCrLfIsOneLineEnd",
                 {{"abc\r"}, {"\ndef\r\n", 80ms}},
                 AfterFeed::kClose,
                 {{"abc"}, {"def"}}},
        FeedCase{"SplitCrLfAtStreamEnd", {{"abc\r"}, {"\n", 80ms}}, AfterFeed::kClose, {{"abc"}}},
        FeedCase{"SplitCrThenOtherByte",
                 {{"abc\r"}, {"def\n", 80ms}},
                 AfterFeed::kClose,
                 {{"abc"}, {"def"}}},
        FeedCase{"LinesSplitAcrossSegments",
                 {{"ab"}, {"c\r\nd", 20ms}, {"ef\r", 20ms}, {"\n", 20ms}, {"\r\n", 20ms}},
                 AfterFeed::kClose,
                 {{"abc"}, {"def"}, {""}}},
        FeedCase{"LongLineAcrossSegments",
                 {{kLong.substr(0, 3000)},
                  {kLong.substr(3000, 3000), 20ms},
                  {kLong.substr(6000) + "\r", 20ms},
                  {"\n", 20ms}},
                 AfterFeed::kClose,
                 {{kLong.substr(0, 4096), true},
                  {kLong.substr(4096, 4096), true},
                  {kLong.substr(8192), false}}},
        FeedCase{"SilentMidLineGivesUpAndDeliversTheRest",
                 {{"abc\r\nde"}},
                 AfterFeed::kStaySilent,
                 {{"abc"}, {"de", true}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A lone CR ends a line only if no LF has come by the time of the call, even when the bytes
// before the CR were received earlier along with a previous line.
TEST_F(LoopbackTest, ReceiveLineLooksForALateLfBeforeTakingALoneCr) {
  ASSERT_TRUE(test::SendAll(pair_.server, "one\r\nabc\rde"));
  ASSERT_TRUE(test::WaitQueued(pair_.client, 11, 2s));
  Connection c = Client();
  LineBuffer line;
  bool closed = false;
  ASSERT_TRUE(ReceiveLine(c, line, closed));
  ASSERT_EQ(Taken(line), Delivery{"one"});
  ASSERT_EQ(Buffered(c).size(), 6u) << "the rest should already be in the buffer";
  ASSERT_TRUE(test::SendAll(pair_.server, "f\n"));
  ASSERT_TRUE(test::WaitQueued(c.fd, 2, 2s));
  ASSERT_TRUE(ReceiveLine(c, line, closed));
  EXPECT_EQ(Taken(line), Delivery{"abc\rdef"});
}

TEST_F(LoopbackTest, WaitReadableGivesUpAfterTheIdleLimit) {
  Connection c = Client(300ms);
  auto feeder = Feed({{"line\r\npart"}}, AfterFeed::kStaySilent);
  LineBuffer line;
  bool closed = false;
  ASSERT_TRUE(WaitReadable(c));
  ASSERT_TRUE(ReceiveLine(c, line, closed));
  EXPECT_FALSE(ReceiveLine(c, line, closed));
  const auto start = Clock::now();
  EXPECT_FALSE(WaitReadable(c)) << "a partial line must not end the wait";
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
  EXPECT_TRUE(ReceiveLine(c, line, closed));
  EXPECT_EQ(Taken(line), (Delivery{"part", true}));
  EXPECT_FALSE(ReceiveLine(c, line, closed));
  EXPECT_TRUE(closed);
}

TEST_F(LoopbackTest, WaitReadableWakesWhenDataArrives) {
  Connection c = Client(10s);
  auto feeder = Feed({{"late\r\n", 150ms}}, AfterFeed::kStaySilent);
  const auto start = Clock::now();
  EXPECT_TRUE(WaitReadable(c));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 3s);
  EXPECT_TRUE(SocketReadable(c));
}

TEST_F(LoopbackTest, SilentServerCostsNoCpu) {
  Connection c = Client(2s);
  auto feeder = Feed({{"a partial line"}}, AfterFeed::kStaySilent);
  const auto cpu_before = CpuTime();
  const auto start = Clock::now();
  const Drained got = Drain(c);
  EXPECT_GE(Clock::now() - start, 1900ms);
  EXPECT_LT(CpuTime() - cpu_before, 100ms);
  EXPECT_EQ(got.lines, (std::vector<Delivery>{{"a partial line", true}}));
  EXPECT_TRUE(got.closed);
}

TEST_F(LoopbackTest, FillReportsDataNothingAndCloseForGood) {
  Connection c = Client();
  EXPECT_EQ(Fill(c), FillResult::kWouldBlock);
  EXPECT_FALSE(SocketReadable(c));
  ASSERT_TRUE(test::SendAll(pair_.server, "xyz"));
  ASSERT_TRUE(WaitReadable(c));
  EXPECT_EQ(Fill(c), FillResult::kData);
  EXPECT_EQ(Buffered(c).size(), 3u);
  pair_.server.reset();
  ASSERT_TRUE(WaitReadable(c));
  EXPECT_EQ(Fill(c), FillResult::kClosed);
  EXPECT_EQ(Fill(c), FillResult::kClosed);
  EXPECT_EQ(Buffered(c).size(), 3u) << "a close keeps what was received";
  EXPECT_TRUE(SocketReadable(c));
}

TEST_F(LoopbackTest, SendTextSendsAllOfALongText) {
  Connection c = Client();
  const std::string text = Pattern(4 << 20);
  std::string got;
  std::thread reader([&] { got = test::ReceiveFor(pair_.server, text.size(), 10s); });
  SendText(c, text);
  reader.join();
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

TEST_F(LoopbackTest, SendTextToAClosedPeerIsLostQuietly) {
  Connection c = Client();
  pair_.server.reset();
  // The first send draws a reset, later ones fail with EPIPE: neither may raise SIGPIPE.
  for (int i = 0; i < 5; ++i) {
    SendText(c, "QUIT\r\n");
    std::this_thread::sleep_for(10ms);
  }
  SUCCEED();
}

// Regression: with a partial line held in the kernel the window closed and both ends waited.
TEST_F(LoopbackTest, EightMegabyteMessageArrivesWhole) {
  std::string message;
  for (std::size_t i = 0; message.size() < (8u << 20); ++i) {
    const std::size_t width = (i % 20'000 == 7) ? 5000 + i % 4000 : 76;
    message += Pattern(width, i) + "\r\n";
  }
  message += ".\r\n";
  std::vector<Segment> writes;
  for (std::size_t at = 0; at < message.size(); at += 1u << 20) {
    writes.push_back({message.substr(at, 1u << 20)});
  }
  Connection c = Client(5s);
  auto feeder = Feed(std::move(writes), AfterFeed::kStaySilent);
  const auto start = Clock::now();
  std::string got;
  LineBuffer line;
  bool closed = false;
  bool after_piece = false;
  while (!closed && Clock::now() - start < 30s) {
    if (!ReceiveLine(c, line, closed)) {
      if (!closed) static_cast<void>(WaitReadable(c));
      continue;
    }
    got.append(line.text());
    if (!line.continues) got += "\r\n";
    if (!after_piece && line.text() == ".") break;
    after_piece = line.continues;
  }
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(closed);
  EXPECT_EQ(got.size(), message.size());
  EXPECT_TRUE(got == message) << "the message was not reassembled byte for byte";
}

}  // namespace
}  // namespace nimbel::net
