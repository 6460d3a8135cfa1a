// The connection's receive buffer and the line reader that takes message lines from it.
#include "net/connection.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "net/duplex.h"
#include "net/tls.h"
#include "sys/deadline.h"

namespace nimbel::net {
namespace {

// The longest line, or piece of one, that a LineBuffer holds; also how far a line end is sought.
constexpr std::size_t kMaxLine = kLineBufferSize - 1;

// Where the next line ends in the buffered bytes, and what to take.
struct LineCut {
  std::size_t length = 0;    // bytes delivered
  std::size_t consumed = 0;  // bytes taken, line end included
  bool continues = false;
};

std::optional<std::size_t> Find(std::span<const char> view, char wanted) {
  const void* hit = std::memchr(view.data(), wanted, view.size());
  if (hit == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - view.data());
}

// The line rule: only a LF ends a line, and a CR right before it is part of the line end. A
// lone CR is data, so a "." between two of them never ends a message: servers stuff a dot
// only after a LF. Without a LF in view, a full view, or what is left at the end, is a piece.
std::optional<LineCut> CutLine(std::span<const char> data, bool eof) {
  const auto view = data.first(std::min(data.size(), kMaxLine));
  if (const auto lf = Find(view, '\n')) {
    const bool cr_before = *lf > 0 && view[*lf - 1] == '\r';
    return LineCut{*lf - (cr_before ? 1 : 0), *lf + 1, false};
  }
  if (view.size() == kMaxLine) {
    // A CR at the piece's end stays for the next piece: with a LF after it, it ends the line.
    const std::size_t piece = view.back() == '\r' ? kMaxLine - 1 : kMaxLine;
    return LineCut{piece, piece, true};
  }
  if (eof && !view.empty()) return LineCut{view.size(), view.size(), true};
  return std::nullopt;
}

void Deliver(Connection& c, LineBuffer& line, const LineCut& cut) {
  std::memcpy(line.data.data(), Buffered(c).data(), cut.length);
  line.data[cut.length] = '\0';
  line.dirty = std::max(line.dirty, cut.length);
  line.length = cut.length;
  line.continues = cut.continues;
  Consume(c, cut.consumed);
}

// Moves the unread bytes to the front when the free end has become small.
void Compact(Connection& c) {
  if (c.begin == 0 || kReceiveBufferSize - c.end >= kReceiveBufferSize / 2) return;
  std::memmove(c.buffer.get(), c.buffer.get() + c.begin, c.end - c.begin);
  c.end -= c.begin;
  c.begin = 0;
}

FillResult MarkClosed(Connection& c) {
  c.eof = true;
  return FillResult::kClosed;
}

// Marks the connection closed and answers `result`.
bool ClosedWith(Connection& c, bool result) {
  c.eof = true;
  return result;
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    std::destroy_at(this);  // ends this one's TLS session as its end would
    std::construct_at(this, std::move(other));
  }
  return *this;
}

Connection::~Connection() { EndTls(*this); }

Connection MakeConnection(sys::Socket socket, std::chrono::milliseconds idle_limit) {
  Connection c;
  c.socket = std::move(socket);
  c.idle_limit = idle_limit;
  return c;
}

std::optional<Address> PeerAddress(const Connection& c) { return sys::PeerAddress(c.socket); }

std::span<const char> Buffered(const Connection& c) {
  return {c.buffer.get() + c.begin, c.end - c.begin};
}

void Consume(Connection& c, std::size_t n) {
  c.begin += std::min(n, c.end - c.begin);
  if (c.begin == c.end) c.begin = c.end = 0;
}

FillResult Fill(Connection& c) {
  if (c.eof) return FillResult::kClosed;
  if (!c.socket.valid()) return MarkClosed(c);
  Compact(c);
  const std::size_t room = kReceiveBufferSize - c.end;
  if (room == 0) return FillResult::kData;
  if (c.tls) return TlsFill(c, c.buffer.get() + c.end, room);
  const sys::IoResult got = sys::Receive(c.socket, {c.buffer.get() + c.end, room});
  if (got.status == sys::IoStatus::kWouldBlock) return FillResult::kWouldBlock;
  if (got.status != sys::IoStatus::kDone) return MarkClosed(c);
  c.end += got.bytes;
  return FillResult::kData;
}

bool WaitReadable(Connection& c) {
  // Bytes of a partial line count for nothing: returning for them would spin the caller.
  if (c.eof || CutLine(Buffered(c), false)) return true;
  if (!c.socket.valid()) return ClosedWith(c, true);
  // Bytes already decrypted inside TLS never show on the socket.
  if (c.tls && TlsPending(c)) return true;
  if (!c.outgoing.empty()) return WaitBothWays(c);
  const auto deadline = sys::Deadline::After(c.idle_limit);
  switch (sys::WaitSocket(c.socket, sys::Interest::kRead, deadline).status) {
    case sys::WaitStatus::kReady:
      return true;
    case sys::WaitStatus::kTimedOut:
      c.timed_out = true;
      return ClosedWith(c, false);
    default:
      // A failed wait would fail again: end it as a closed connection.
      return ClosedWith(c, true);
  }
}

bool SocketReadable(Connection& c) {
  if (!Buffered(c).empty() || c.eof) return true;
  if (!c.socket.valid()) return ClosedWith(c, true);
  if (c.tls) {
    if (TlsPending(c)) return true;
    const auto now = sys::Deadline::After(std::chrono::milliseconds{0});
    return sys::WaitSocket(c.socket, sys::Interest::kRead, now).readable;
  }
  // Receiving at once answers the question and saves the read that would follow it.
  return Fill(c) != FillResult::kWouldBlock;
}

LineResult ReceiveLine(Connection& c, LineBuffer& line) {
  auto cut = CutLine(Buffered(c), c.eof);
  if (!cut) {
    static_cast<void>(Fill(c));
    cut = CutLine(Buffered(c), c.eof);
  }
  if (cut) {
    Deliver(c, line, *cut);
    return LineResult::kLine;
  }
  return c.eof ? LineResult::kClosed : LineResult::kNotYet;
}

LineRun TakeLinesAsReceived(Connection& c) {
  const auto data = Buffered(c);
  std::size_t length = 0;
  bool ends_message = false;
  // The same cut as the line reader's: a line as it stands is one that ends in CR LF.
  while (!ends_message) {
    const auto cut = CutLine(data.subspan(length), c.eof);
    if (!cut || cut->continues || cut->consumed != cut->length + 2) break;
    ends_message = cut->length == 1 && data[length] == '.';
    length += cut->consumed;
  }
  Consume(c, length);
  return {data.first(length), ends_message};
}

}  // namespace nimbel::net
