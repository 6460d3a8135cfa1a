// Reading one server reply line from the connection's buffer, byte by byte.
#include "retrieval/reply.h"

#include <utility>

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

bool ReadReplyLine(net::Connection& c, net::LineBuffer& line, bool& closed) {
  if (!net::SocketReadable(c)) return false;
  line.data.fill('\0');
  std::size_t count = 0;
  // The LF of a CR LF pair split after the last message line still belongs to that line.
  bool paired_lf_due = std::exchange(c.skip_lf, false);
  for (;;) {
    if (!AwaitByte(c)) {
      closed = true;
      break;
    }
    const char byte = net::Buffered(c).front();
    net::Consume(c, 1);
    closed = false;
    if (std::exchange(paired_lf_due, false) && byte == '\n') continue;
    if (byte != '\r' && byte != '\n') line.data[count++] = byte;
    if (byte == '\n' || count == kReplyLineLimit) break;
  }
  line.length = count;
  line.continues = false;
  return true;
}

std::string ReadReply(net::Connection& c, net::LineBuffer& line, bool& connection_closed) {
  connection_closed = false;
  // A reply is seldom there the moment its command has gone: waiting first saves asking twice.
  if (net::Buffered(c).empty()) static_cast<void>(net::WaitReadable(c));
  while (!ReadReplyLine(c, line, connection_closed)) {
    // A time-out marks the connection closed, so the next read ends the reply as closed.
    static_cast<void>(net::WaitReadable(c));
  }
  if (connection_closed) return "000";
  return std::string(line.data.data(), 3);
}

}  // namespace nimbel::retrieval
