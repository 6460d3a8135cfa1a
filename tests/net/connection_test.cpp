// The connection's line reader, waits and sends, over real loopback sockets.
#include "net/connection.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/connection_fixture.h"
#include "support/loopback.h"

namespace nimbel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AfterFeed;
using test::CpuTime;
using test::Delivery;
using test::Drain;
using test::Drained;
using test::LoopbackTest;
using test::Segment;
using test::Taken;

// Distinct, position-dependent characters, so that a lost or repeated piece shows.
std::string Pattern(std::size_t n, std::size_t seed = 0) {
  // The spaces only give the string its size; the loop below overwrites each of them.
  std::string s(n, ' ');
  // A step of 7 shares no factor with 26, so the letters repeat only after 26 places: seed 0 gives
  // a, h, o, v, c, and seed 3 starts at d. Since 4096 leaves 14 when divided by 26, a second piece
  // of 4096 starts on a different letter than the first, and delivering the first piece twice
  // fails the comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Numbered lines, so that a dropped, doubled or reordered one shows. With 700 of them the text is
// 80 + 810 + 6000 = 6890 bytes, well over 4096.
std::string ShortLines(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

// The deliveries that match ShortLines(count). The text must stay the same in both, without the CR
// LF here.
std::vector<Delivery> ShortLineDeliveries(int count) {
  std::vector<Delivery> v;
  for (int i = 0; i < count; ++i) v.push_back({"line " + std::to_string(i)});
  return v;
}

// Queued bytes (sent at once, the peer staying open): the lines delivered, then what stays.
struct QueuedCase {
  // Used as the test's name suffix, so it must be unique within its suite and hold no spaces or
  // punctuation.
  const char* name;
  std::string queued;
  // A Delivery's second value is true for text handed over without its line end, as with a
  // 4096-byte piece of a longer line.
  std::vector<Delivery> lines;
  // What Buffered still holds once ReceiveLine has nothing more to give.
  std::string left;
  // GoogleTest finds this by argument-dependent lookup and prints the short name instead of the
  // case's contents, which can run to 10,000 bytes.
  friend void PrintTo(const QueuedCase& tc, std::ostream* os) { *os << tc.name; }
};

// GoogleTest builds a new fixture for each case, so no bytes carry over from one case to the next.
class ReceiveLineQueued : public LoopbackTest, public testing::WithParamInterface<QueuedCase> {};

TEST_P(ReceiveLineQueued, DeliversLinesAndLeavesTheRest) {
  const QueuedCase& tc = GetParam();
  ASSERT_TRUE(test::SendAll(pair_.server, tc.queued));
  // Waits until all the bytes have reached the client's side. Without this, a kNotYet below could
  // mean only that data was still on its way.
  ASSERT_TRUE(test::WaitQueued(pair_.client, tc.queued.size(), 2s));
  Connection c = Client();
  LineBuffer line;
  for (const Delivery& expected : tc.lines) {
    ASSERT_EQ(ReceiveLine(c, line), LineResult::kLine) << "expected " << expected;
    EXPECT_EQ(Taken(line), expected);
  }
  EXPECT_EQ(ReceiveLine(c, line), LineResult::kNotYet);
  EXPECT_EQ(ReceiveLine(c, line), LineResult::kNotYet) << "nothing more, the peer open: no line";
  // Built from pointer and length, so a zero byte in the rest would not cut the comparison short.
  EXPECT_EQ(std::string(Buffered(c).data(), Buffered(c).size()), tc.left);
}

// Longer than two pieces: it is delivered as 4096 + 4096 + 1808 bytes.
const std::string kLong = Pattern(10'000);
// Exactly one full piece, so its line end is the first thing beyond it.
const std::string k4096 = Pattern(4096, 3);

// The sizes sit around the 4096-byte view. In CrLfStraddlesTheView, 4095 letters and the CR fill
// it, so the piece is the 4095 letters and an empty final piece ends the line. In
// LoneCrWithTheLfOutOfViewStaysInThePiece, the 5 bytes up to the second CR and 4091 letters make
// one piece, the other 9 letters end at the LF, and z stays. Strings with a zero byte are given an
// explicit length, because a plain literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveLineQueued,
    testing::Values(
        QueuedCase{"NothingQueued", "", {}, ""},
        QueuedCase{"CrLfLines", "abc\r\ndef\r\n", {{"abc"}, {"def"}}, ""},
        QueuedCase{"LfLine", "abc\n", {{"abc"}}, ""}, QueuedCase{"CrLfAlone", "\r\n", {{""}}, ""},
        QueuedCase{"LfAlone", "\n", {{""}}, ""},
        QueuedCase{"CrBeforeLfStaysInLine", "abc\rdef\n", {{"abc\rdef"}}, ""},
        QueuedCase{"OnlyTheCrBeforeLfGoes", "abc\r\r\n", {{"abc\r"}}, ""},
        QueuedCase{"LoneCrIsNoLineEnd", "abc\rdef", {}, "abc\rdef"},
        QueuedCase{"DotBetweenLoneCrsStaysInTheLine", "ab\r.\rcd\r\n", {{"ab\r.\rcd"}}, ""},
        QueuedCase{"DotLineWithTwoCrsIsNoDotLine", ".\r\r\n.\n", {{".\r"}, {"."}}, ""},
        QueuedCase{"NoLineEndTakesNothing", "abc\r\nde", {{"abc"}}, "de"},
        QueuedCase{"ZeroByteNeitherHidesNorCuts",
                   std::string("ab\0cd\r\nef\n", 10),
                   {{std::string("ab\0cd", 5)}, {"ef"}},
                   ""},
        QueuedCase{"ZeroByteAndLoneCrStayInTheLine",
                   std::string("a\0b\rc\n", 6),
                   {{std::string("a\0b\rc", 5)}},
                   ""},
        QueuedCase{"ManyShortLinesBeyondOneView", ShortLines(700), ShortLineDeliveries(700), ""},
        QueuedCase{"LongLineInPieces",
                   kLong + "\r\n",
                   {{kLong.substr(0, 4096), true},
                    {kLong.substr(4096, 4096), true},
                    {kLong.substr(8192), false}},
                   ""},
        QueuedCase{"Exactly4096", k4096 + "\r\n", {{k4096, true}, {"", false}}, ""},
        // The CR stays for the next piece, so CR LF still ends the line once.
        QueuedCase{"CrLfStraddlesTheView",
                   k4096.substr(1) + "\r\n",
                   {{k4096.substr(1), true}, {"", false}},
                   ""},
        QueuedCase{"DotAfterPieceIsAContinuation", k4096 + ".\r\n", {{k4096, true}, {"."}}, ""},
        QueuedCase{"LfInViewBeatsCr",
                   "ab\r" + kLong.substr(0, 4000) + "\n",
                   {{"ab\r" + kLong.substr(0, 4000)}},
                   ""},
        QueuedCase{"LoneCrWithTheLfOutOfViewStaysInThePiece",
                   "ab\r.\r" + kLong.substr(0, 4100) + "\nz",
                   {{"ab\r.\r" + kLong.substr(0, 4091), true}, {kLong.substr(4091, 9)}},
                   "z"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Queued bytes: what the fast path takes as it stands, and what it leaves to the line reader.
struct RunCase {
  const char* name;
  std::string queued;
  // Must be a prefix of queued: the test works out the expected rest by skipping this many bytes.
  std::string taken;
  // True when the run's last line is a dot alone, ended by CR LF.
  bool ends_message;
  friend void PrintTo(const RunCase& tc, std::ostream* os) { *os << tc.name; }
};

class TakeLinesQueued : public LoopbackTest, public testing::WithParamInterface<RunCase> {};

TEST_P(TakeLinesQueued, TakesCrLfLinesThroughTheDotLine) {
  const RunCase& tc = GetParam();
  ASSERT_TRUE(test::SendAll(pair_.server, tc.queued));
  ASSERT_TRUE(test::WaitQueued(pair_.client, tc.queued.size(), 2s));
  Connection c = Client();
  // TakeLinesAsReceived is tested on bytes already buffered, so Fill runs first. One Fill has to
  // bring in the whole input, up to 4098 bytes, as the last check compares the full rest. The
  // empty case skips it, having no data to report.
  ASSERT_TRUE(tc.queued.empty() || Fill(c) == FillResult::kData);
  const LineRun run = TakeLinesAsReceived(c);
  EXPECT_EQ(std::string(run.bytes.data(), run.bytes.size()), tc.taken);
  EXPECT_EQ(run.ends_message, tc.ends_message);
  EXPECT_EQ(std::string(Buffered(c).data(), Buffered(c).size()), tc.queued.substr(tc.taken.size()));
}

// The run stops at the first line it cannot take, even if good ones follow: in LeavesALfLine only
// the 3 bytes of the first line go, and c with its CR LF stays behind. Bytes come out unchanged,
// so the two dots of a ".." line are both kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, TakeLinesQueued,
    testing::Values(RunCase{"Nothing", "", "", false},
                    RunCase{"CrLfLines", "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n", false},
                    RunCase{"StopsAfterTheDotLine", "a\r\n..\r\n.\r\n+OK\r\n", "a\r\n..\r\n.\r\n",
                            true},
                    RunCase{"LeavesALfLine", "a\r\nb\nc\r\n", "a\r\n", false},
                    RunCase{"LeavesALoneCr", "a\r\nb\rc", "a\r\n", false},
                    RunCase{"ACrInsideACrLfLineStays", "b\rc\r\nd", "b\rc\r\n", false},
                    RunCase{"LeavesAPartialLine", "a\r\npart", "a\r\n", false},
                    RunCase{"LeavesALineOverTheLimit", k4096 + "\r\n", "", false},
                    RunCase{"LeavesACrLfStraddlingTheView", k4096.substr(1) + "\r\n", "", false},
                    RunCase{"ADotAmongLoneCrsEndsNothing", "a\r.\r\n.\r\r\nb\r\n",
                            "a\r.\r\n.\r\r\nb\r\n", false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A scripted feed, then a close or silence: everything the session's loop receives.
struct FeedCase {
  const char* name;
  // Each segment is a text and, optionally, a pause before it is sent.
  std::vector<Segment> segments;
  // After kStaySilent the connection stays open, so only the client's idle limit can end the
  // drain.
  AfterFeed after;
  std::vector<Delivery> lines;
  friend void PrintTo(const FeedCase& tc, std::ostream* os) { *os << tc.name; }
};

class ReceiveLineFeed : public LoopbackTest, public testing::WithParamInterface<FeedCase> {};

TEST_P(ReceiveLineFeed, DeliversExactlyWhatWasSent) {
  const FeedCase& tc = GetParam();
  // The idle limit must stay above the longest pause in the feeds, 80ms, or a slow segment would
  // be taken for silence. It is also how long the silent case takes to end.
  Connection c = Client(300ms);
  auto feeder = Feed(tc.segments, tc.after);
  const Drained got = Drain(c);
  EXPECT_EQ(got.lines, tc.lines);
  EXPECT_TRUE(got.closed);
  LineBuffer line;
  EXPECT_EQ(ReceiveLine(c, line), LineResult::kClosed) << "a closed connection stays closed";
}

// The pauses make the reader run dry in the middle of a line or of a CR LF. In
// SplitCrLfIsOneLineEnd, taking the CR alone as a line end would add an empty line when the LF
// arrives. LongLineAcrossSegments arrives as 3000, 3000 and 4001 bytes and a last LF, yet is cut
// at 4096 and 8192: the pieces follow the line's length, not the segments. A line cut off by close
// or by silence is delivered with its flag true.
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
        FeedCase{"SplitAfterALoneCr",
                 {{"ab\r.\r"}, {"cd\r\n", 80ms}},
                 AfterFeed::kClose,
                 {{"ab\r.\rcd"}}},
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

// A lone CR received with an earlier line waits, with its line, for the LF that comes later.
TEST_F(LoopbackTest, ReceiveLineKeepsALoneCrUntilItsLineEnds) {
  ASSERT_TRUE(test::SendAll(pair_.server, "one\r\nabc\rde"));
  // 11 is the full length sent: 5 bytes for the first line and 6 for the unfinished one.
  ASSERT_TRUE(test::WaitQueued(pair_.client, 11, 2s));
  Connection c = Client();
  LineBuffer line;
  ASSERT_EQ(ReceiveLine(c, line), LineResult::kLine);
  ASSERT_EQ(Taken(line), Delivery{"one"});
  ASSERT_EQ(Buffered(c).size(), 6u) << "the rest should already be in the buffer";
  EXPECT_EQ(ReceiveLine(c, line), LineResult::kNotYet);
  ASSERT_TRUE(test::SendAll(pair_.server, "f\n"));
  const auto within = sys::Deadline::After(2s);
  // Even on loopback the new bytes may take a moment; reading too early would give kNotYet again.
  ASSERT_TRUE(sys::WaitSocket(c.socket, sys::Interest::kRead, within).readable);
  ASSERT_EQ(ReceiveLine(c, line), LineResult::kLine);
  EXPECT_EQ(Taken(line), Delivery{"abc\rdef"});
}

TEST_F(LoopbackTest, WaitReadableGivesUpAfterTheIdleLimit) {
  Connection c = Client(300ms);
  auto feeder = Feed({{"line\r\npart"}}, AfterFeed::kStaySilent);
  LineBuffer line;
  ASSERT_TRUE(WaitReadable(c));
  ASSERT_EQ(ReceiveLine(c, line), LineResult::kLine);
  // Moves the partial line out of the socket and into the buffer, so the wait below finds no
  // unread data to wake it.
  EXPECT_EQ(ReceiveLine(c, line), LineResult::kNotYet);
  const auto start = Clock::now();
  EXPECT_FALSE(WaitReadable(c)) << "a partial line must not end the wait";
  const auto waited = Clock::now() - start;
  // The bound is a little under the 300ms limit to allow for timer rounding.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
  // Once the wait has given up, the reader acts as after a close: it hands over the unfinished
  // line, flagged, and then reports kClosed.
  EXPECT_EQ(ReceiveLine(c, line), LineResult::kLine);
  EXPECT_EQ(Taken(line), (Delivery{"part", true}));
  EXPECT_EQ(ReceiveLine(c, line), LineResult::kClosed);
}

TEST_F(LoopbackTest, WaitReadableWakesWhenDataArrives) {
  Connection c = Client(10s);
  auto feeder = Feed({{"late\r\n", 150ms}}, AfterFeed::kStaySilent);
  const auto start = Clock::now();
  EXPECT_TRUE(WaitReadable(c));
  const auto waited = Clock::now() - start;
  // Less than the 150ms pause, because the feed starts before the clock is read. The upper bound
  // is far below the 10s limit, so only the arriving data can explain the return.
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 3s);
  // WaitReadable leaves the data unread, so the socket still shows as readable.
  EXPECT_TRUE(SocketReadable(c));
}

// A loop that polled without blocking would use CPU time for most of the 2s idle limit, while a
// blocking wait uses almost none.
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
  // Closes the peer's end. End of stream also makes a socket readable, so the wait returns true
  // and it is Fill that tells the close from data.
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
  // The reader must run alongside the send: 4 MiB may not fit in the socket buffers, and SendText
  // would then stall with nobody reading.
  std::thread reader([&] { got = test::ReceiveFor(pair_.server, text.size(), 10s); });
  SendText(c, text);
  reader.join();
  EXPECT_EQ(got.size(), text.size());
  // A plain comparison, so a failure does not print two texts of 4 MiB.
  EXPECT_TRUE(got == text);
}

// A peer that never reads: the send gives up after the idle limit without progress, and what
// the peer sent ahead is no answer to it.
TEST_F(LoopbackTest, SendTextGivesUpOnAPeerThatNeverReads) {
  Connection c = Client(300ms);
  ASSERT_TRUE(test::SendAll(pair_.server, "+OK sent ahead\r\n"));
  ASSERT_TRUE(WaitReadable(c));
  // Puts a complete line in the buffer before the send, which the last check depends on.
  ASSERT_EQ(Fill(c), FillResult::kData);
  const auto start = Clock::now();
  // 64 MiB is meant to exceed what the kernel buffers on both sides, so the send stalls with text
  // left over.
  SendText(c, Pattern(64 << 20));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
  LineBuffer line;
  // The line received earlier is not delivered after a failed send, unlike the partial line after
  // an idle wait.
  EXPECT_EQ(ReceiveLine(c, line), LineResult::kClosed);
}

// The limit is on a send that makes no progress, not on a long send to a slow reader.
TEST_F(LoopbackTest, SendTextToASlowReaderIsNotCutShort) {
  Connection c = Client(300ms);
  const std::string text = Pattern(32 << 20);
  // Written by the reader thread without a lock, so it may be read here only after join.
  std::size_t got = 0;
  std::thread reader([&] {
    while (got < text.size()) {
      std::this_thread::sleep_for(100ms);
      const std::string part = test::ReceiveFor(pair_.server, 4 << 20, 2s);
      // An empty part means nothing came for 2s or the stream ended. Returning then lets join
      // finish, and the size check reports the loss.
      if (part.empty()) return;
      got += part.size();
    }
  });
  const auto start = Clock::now();
  SendText(c, text);
  // The send has to outlast the 300ms limit for the test to mean anything. Eight parts of 4 MiB
  // with a 100ms sleep before each take the reader at least 800ms, but the send returns earlier,
  // once the last bytes are in the kernel's buffers.
  EXPECT_GT(Clock::now() - start, 400ms) << "the reader was not slow enough to show anything";
  reader.join();
  // A send that had given up would have left the connection marked as ended.
  EXPECT_FALSE(c.eof);
  EXPECT_EQ(got, text.size());
}

TEST_F(LoopbackTest, SendTextToAClosedPeerIsLostQuietly) {
  Connection c = Client();
  pair_.server.reset();
  // The first send draws a reset, later ones fail with EPIPE: neither may raise SIGPIPE.
  for (int i = 0; i < 5; ++i) {
    SendText(c, "QUIT\r\n");
    // Gives the peer's reset time to arrive, so that later sends meet a broken connection.
    std::this_thread::sleep_for(10ms);
  }
  // Getting here is the result: SIGPIPE would by default have ended the whole test process.
  SUCCEED();
}

}  // namespace
}  // namespace nimbel::net
