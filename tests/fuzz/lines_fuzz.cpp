// Fuzz target: ReceiveLine, TakeLinesAsReceived and ReadReply on a byte stream written in
// segments into a real socket pair. All always come to an end, and what they deliver, put back
// together with the line ends the stream had, gives back every byte sent (reply lines less
// their CRs and what lies past their 512th character). Only a LF ends a line: a lone CR is data.
// What the fast path takes is exactly what the line reader would have written.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "net/connection.h"
#include "retrieval/reply.h"
#include "support/fd.h"

namespace {

using namespace std::chrono_literals;
using nimbel::fuzz::Require;
using nimbel::test::Fd;

constexpr std::size_t kMaxLine = nimbel::net::kLineBufferSize - 1;
constexpr std::size_t kReplyLimit = nimbel::retrieval::kReplyLineLimit;
// Under the receive buffer's size, so that one receive takes in everything written so far.
constexpr std::size_t kMaxStream = 60000;
// Every write is a socket buffer of its own: few enough that the socket never refuses one.
constexpr std::size_t kMaxSegments = 128;
constexpr std::array<std::size_t, 16> kSegmentSizes = {
    1, 2, 3, 5, 17, 100, 511, 512, 513, 1024, 4095, 4096, 4097, 8192, 16384, 65536};
constexpr std::size_t kSizeBytes = 4;
constexpr std::size_t kScheduleBytes = 8;
constexpr std::size_t kHeader = 1 + kSizeBytes + kScheduleBytes;

// What one input asks for: which reader, how the stream is cut, and the bytes.
struct Plan {
  bool lines_only = false;
  bool fast_path = false;  // message text as the session takes it: runs first, then lines
  std::array<std::uint8_t, kSizeBytes> sizes{};         // segment sizes, cycled
  std::array<std::uint8_t, kScheduleBytes> schedule{};  // two bits a step, cycled
  std::string stream;
};

// A byte 0xFF and a count n in the payload stand for (n + 1) * 32 bytes 'x', so that lines
// longer than the line buffer are within reach.
std::string Expand(std::string_view payload) {
  std::string out;
  for (std::size_t i = 0; i < payload.size() && out.size() < kMaxStream; ++i) {
    if (payload[i] == '\xff' && i + 1 < payload.size()) {
      out.append((static_cast<std::uint8_t>(payload[++i]) + 1u) * 32u, 'x');
    } else {
      out += payload[i];
    }
  }
  out.resize(std::min(out.size(), kMaxStream));
  return out;
}

Plan MakePlan(const std::uint8_t* data, std::size_t size) {
  Plan p;
  p.lines_only = (data[0] & 1) != 0;
  p.fast_path = (data[0] & 2) != 0;
  std::copy_n(data + 1, kSizeBytes, p.sizes.begin());
  std::copy_n(data + 1 + kSizeBytes, kScheduleBytes, p.schedule.begin());
  p.stream = Expand({reinterpret_cast<const char*>(data) + kHeader, size - kHeader});
  return p;
}

// The server's end: how much of the stream it has written, and whether it has closed.
struct Feed {
  Fd writer;
  const Plan& plan;
  std::size_t written = 0;
  std::size_t segments = 0;
  bool closed() const { return !writer.valid(); }
  std::string_view sent() const { return std::string_view(plan.stream).substr(0, written); }
};

// Writes the next segment, or closes once everything is written; false when both are done.
bool WriteNext(Feed& f) {
  const std::string& s = f.plan.stream;
  if (f.written == s.size()) {
    if (f.closed()) return false;
    f.writer.reset();
    return true;
  }
  std::size_t n = s.size() - f.written;
  if (f.segments < kMaxSegments) {
    n = std::min(n, kSegmentSizes[f.plan.sizes[f.segments % kSizeBytes] % kSegmentSizes.size()]);
  }
  ssize_t sent = 0;
  do {
    sent = ::send(f.writer.get(), s.data() + f.written, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  Require(sent > 0, "harness: the socket pair refused a write");
  f.written += static_cast<std::size_t>(sent);
  ++f.segments;
  return true;
}

// The client's end and how far the stream has been given back.
struct Reader {
  nimbel::net::Connection c;
  nimbel::net::LineBuffer line;
  std::size_t pos = 0;  // bytes of the stream accounted for, line ends included
  bool done = false;
  bool continuing = false;  // the last line delivered was a piece: its rest comes next
  int falses_after_close = 0;
};

// One reply line as the documented rule reads it from `s` at `from`: taken to its LF, CRs
// dropped, the first 512 characters kept; not complete when the bytes ran out first.
struct ReplyCut {
  std::string line;
  std::size_t end = 0;
  bool complete = false;
};

ReplyCut CutReply(std::string_view s, std::size_t from) {
  ReplyCut r{{}, from, false};
  while (r.end < s.size() && !r.complete) {
    const char b = s[r.end++];
    if (b != '\r' && b != '\n' && r.line.size() < kReplyLimit) r.line += b;
    r.complete = b == '\n';
  }
  return r;
}

void Reply(Reader& r, Feed& f) {
  const ReplyCut want = CutReply(f.plan.stream, r.pos);
  // Only ask when the reply is there to take (or the server has closed): no idle waits.
  while ((want.complete ? f.written < want.end : !f.closed()) && WriteNext(f)) {
  }
  using nimbel::retrieval::ReplyStatus;
  const auto reply = nimbel::retrieval::ReadReply(r.c, r.line);
  const bool closed = reply.status == ReplyStatus::kClosed;
  Require(closed == !want.complete, "ReadReply's closed state differs from the stream's end");
  Require(r.line.text() == want.line, "a reply line differs from the bytes sent less CRs");
  Require(reply.line == r.line.text(), "the reply's line is not the line taken");
  Require(r.line.data[r.line.length] == '\0', "a reply line is not zero-terminated");
  const auto ok = closed ? ReplyStatus::kClosed
                         : (want.line.starts_with("+OK") ? ReplyStatus::kOk : ReplyStatus::kError);
  Require(reply.status == ok, "a reply's status differs from the line's start");
  r.pos = want.end;
  r.continuing = false;
  r.done = closed;
}

// Whether the bytes written past `pos` hold a line the reader must deliver now.
bool LineInView(const Feed& f, std::size_t pos) {
  const std::string_view rest = pos < f.written ? f.sent().substr(pos) : std::string_view{};
  return rest.size() >= kMaxLine || rest.find('\n') != rest.npos;
}

// The length of the line end at `end` that the line `text`, delivered at `pos`, stopped at:
// a LF, or a CR and its LF; never a lone CR.
std::size_t LineEndLength(const Feed& f, std::size_t pos, std::string_view text) {
  const std::string_view s = f.plan.stream;
  const std::size_t end = pos + text.size();
  Require(end < s.size(), "a line delivered with an end the stream does not have");
  if (s[end] == '\n') {
    Require(!text.ends_with('\r'), "the CR before a LF kept in the line");
    return 1;
  }
  Require(s[end] == '\r' && end + 1 < s.size() && s[end + 1] == '\n',
          "a line ended where the stream has no LF");
  return 2;
}

// A piece is a full line buffer, one byte less when a CR is held back for the next piece (so
// that a CR LF across the cut still ends the line), or the rest at the stream's end.
void CheckPiece(const Feed& f, std::size_t pos, std::string_view text) {
  const std::string_view s = f.plan.stream;
  const std::size_t end = pos + text.size();
  const bool at_end = !text.empty() && end == f.written && f.closed();
  const bool cr_held = text.size() == kMaxLine - 1 && end < s.size() && s[end] == '\r';
  Require(text.size() == kMaxLine || cr_held || at_end,
          "a continuing piece cut short before the stream's end");
  Require(!(text.ends_with('\r') && end < s.size() && s[end] == '\n'),
          "a piece cut between a CR and its LF");
}

void CheckLine(Reader& r, const Feed& f) {
  const std::string_view text = r.line.text();
  const std::size_t end = r.pos + text.size();
  Require(text.size() <= kMaxLine, "a line longer than the line buffer");
  Require(r.line.data[text.size()] == '\0', "a line is not zero-terminated");
  Require(end <= f.written && f.sent().substr(r.pos, text.size()) == text,
          "a line differs from the bytes sent");
  Require(text.find('\n') == text.npos, "a LF inside a delivered line");
  if (!r.line.continues) {
    r.pos = end + LineEndLength(f, r.pos, text);
    return;
  }
  CheckPiece(f, r.pos, text);
  r.pos = end;
}

// The line reader on a connection holding `bytes` (`eof` as given): the lines it delivers,
// written as the mailbox writes them, until `length` bytes are written. Whether the last of
// them is a whole "." line, and whether one before it was.
struct Rewritten {
  std::string bytes;
  bool dot_last = false;
  bool dot_before = false;
};

Rewritten LineReaderWrites(std::string_view bytes, bool eof, std::size_t length) {
  auto c = nimbel::net::MakeConnection(nimbel::sys::Socket(), 50ms);
  std::memcpy(c.buffer.get(), bytes.data(), bytes.size());
  c.end = bytes.size();
  c.eof = eof;
  Rewritten out;
  nimbel::net::LineBuffer line;
  while (out.bytes.size() < length) {
    Require(nimbel::net::ReceiveLine(c, line) == nimbel::net::LineResult::kLine,
            "the line reader has no line where the fast path took one");
    Require(!line.continues, "the fast path took a piece of a long line");
    out.dot_before = out.dot_before || out.dot_last;
    out.dot_last = line.text() == ".";
    out.bytes.append(line.text()).append("\r\n");
  }
  return out;
}

// Takes a run as the session does before the line reader, and checks it against the stream
// and against what the line reader would have written from the same bytes.
void TakeRun(Reader& r, const Feed& f) {
  if (r.continuing) return;
  const auto buffered = nimbel::net::Buffered(r.c);
  const std::string before(buffered.data(), buffered.size());
  const nimbel::net::LineRun run = nimbel::net::TakeLinesAsReceived(r.c);
  const std::string_view taken(run.bytes.data(), run.bytes.size());
  if (taken.empty()) {
    Require(!run.ends_message, "an empty run that ends the message");
    return;
  }
  Require(f.sent().substr(r.pos, taken.size()) == taken, "a run differs from the bytes sent");
  const Rewritten want = LineReaderWrites(before, r.c.eof, taken.size());
  Require(want.bytes == taken, "the fast path and the line reader write different bytes");
  Require(run.ends_message == want.dot_last && !want.dot_before,
          "the fast path ends the message elsewhere than at the first \".\" line");
  r.pos += taken.size();
}

void Receive(Reader& r, Feed& f) {
  if (f.plan.fast_path) TakeRun(r, f);
  const nimbel::net::LineResult result = nimbel::net::ReceiveLine(r.c, r.line);
  if (result == nimbel::net::LineResult::kLine) {
    CheckLine(r, f);
    r.continuing = r.line.continues;
    r.falses_after_close = 0;
    return;
  }
  Require(!LineInView(f, r.pos), "ReceiveLine returned false with a line in the socket");
  if (result == nimbel::net::LineResult::kClosed) {
    Require(f.closed() && r.pos == f.plan.stream.size(), "closed before every byte came");
    r.done = true;
  } else if (!f.closed()) {
    WriteNext(f);
  } else {
    Require(++r.falses_after_close <= 2, "ReceiveLine stalls after the peer closed");
  }
}

}  // namespace

// Input: a mode byte (bit 0: ReceiveLine only; bit 1: each ReceiveLine after a run of the fast
// path), four segment-size bytes, eight schedule
// bytes (each step: bit 0 ReadReply instead of ReceiveLine, bit 1 write a segment first),
// then the payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const Plan plan = MakePlan(data, size);
  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "harness: socketpair");
  Feed feed{Fd(fds[1]), plan};
  const int send_buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  Reader r{nimbel::net::MakeConnection(nimbel::sys::Socket(fds[0]), 50ms), {}};
  const std::size_t step_limit = 4 * plan.stream.size() + 64;
  for (std::size_t step = 0; !r.done; ++step) {
    Require(step < step_limit, "the readers never came to an end");
    const unsigned bits = plan.schedule[(step / 4) % kScheduleBytes] >> (2 * (step % 4)) & 3u;
    if ((bits & 2) != 0) WriteNext(feed);
    if (!plan.lines_only && (bits & 1) != 0) {
      Reply(r, feed);
    } else {
      Receive(r, feed);
    }
  }
  Require(r.pos == plan.stream.size(), "bytes sent were never delivered");
  return 0;
}
