// Reading one server reply line from the connection's buffer, byte by byte.
#include "retrieval/reply.h"

#include <algorithm>

namespace nimbel::retrieval {
namespace {

// Makes a byte available, waiting within the idle limit; false once the connection is closed.
bool AwaitByte(net::Connection& c) {
  while (net::Buffered(c).empty()) {
    const net::FillResult r = net::Fill(c);
    if (r == net::FillResult::kClosed) return false;
    if (r == net::FillResult::kWouldBlock && !net::WaitReadable(c)) return false;
  }
  return true;
}

}  // namespace

net::LineResult ReadReplyLine(net::Connection& c, net::LineBuffer& line) {
  if (!net::SocketReadable(c)) return net::LineResult::kNotYet;
  // Cleared whole before each reply, so the line is always followed by zero bytes.
  std::fill_n(line.data.begin(), line.dirty, '\0');
  line.dirty = 0;
  std::size_t count = 0;
  auto result = net::LineResult::kLine;
  // Read to the LF whatever the length: a tail left behind would pass for the next reply.
  for (;;) {
    if (!AwaitByte(c)) {
      result = net::LineResult::kClosed;
      break;
    }
    const char byte = net::Buffered(c).front();
    net::Consume(c, 1);
    if (byte == '\n') break;
    if (byte != '\r' && count < kReplyLineLimit) line.data[count++] = byte;
  }
  line.dirty = count;
  line.length = count;
  line.continues = false;
  return result;
}

Reply ReadReply(net::Connection& c, net::LineBuffer& line) {
  // A reply is seldom there the moment its command has gone: waiting first saves asking twice.
  if (net::Buffered(c).empty()) static_cast<void>(net::WaitReadable(c));
  for (;;) {
    const net::LineResult result = ReadReplyLine(c, line);
    if (result == net::LineResult::kClosed) return {ReplyStatus::kClosed, line.text()};
    if (result == net::LineResult::kLine) {
      const bool ok = line.text().starts_with("+OK");
      return {ok ? ReplyStatus::kOk : ReplyStatus::kError, line.text()};
    }
    // A time-out marks the connection closed, so the next read ends the reply as closed.
    static_cast<void>(net::WaitReadable(c));
  }
}

namespace {

ListLine KindOf(const net::LineBuffer& line, bool continuing) {
  if (line.continues) return ListLine::kPiece;
  if (continuing) return ListLine::kTail;
  return line.text() == "." ? ListLine::kEnd : ListLine::kWhole;
}

}  // namespace

ListEnd ReadList(net::Connection& c, net::LineBuffer& line, const ListTaker& taker) {
  bool continuing = false;  // the last piece taken had no line end yet
  for (;;) {
    // The line reader takes what a run leaves: lines ended by a LF alone, and pieces.
    if (taker.run && !continuing) {
      const net::LineRun run = net::TakeLinesAsReceived(c);
      if (!run.bytes.empty() && !taker.run(run.bytes)) return ListEnd::kStopped;
      if (run.ends_message) return ListEnd::kEnded;
    }
    const net::LineResult result = net::ReceiveLine(c, line);
    if (result == net::LineResult::kLine) {
      const ListLine kind = KindOf(line, continuing);
      continuing = line.continues;
      if (!taker.line(line.text(), kind)) return ListEnd::kStopped;
      if (kind == ListLine::kEnd) return ListEnd::kEnded;
      continue;
    }
    if (result == net::LineResult::kClosed) return ListEnd::kClosed;
    if (taker.idle && !taker.idle()) return ListEnd::kStopped;
    static_cast<void>(net::WaitReadable(c));  // a silent server marks the connection closed
  }
}

}  // namespace nimbel::retrieval
