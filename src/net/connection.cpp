// The connection's receive buffer and the line reader that takes message lines from it.
#include "net/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "net/duplex.h"
#include "net/platform.h"
#include "net/tls.h"

namespace nimbel::net {
namespace {

using Clock = std::chrono::steady_clock;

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

// Sends without blocking, waiting for room within the idle limit from the last progress; false
// when none came. A failed send is left to the reply's read, which finds the connection's end.
bool SendPlain(Connection& c, std::string_view text) {
  auto deadline = Clock::now() + c.idle_limit;
  while (!text.empty()) {
    const ssize_t n = ::send(c.fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + c.idle_limit;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (PollUntil(c.fd.get(), POLLOUT, deadline) != PollResult::kReady) return false;
    } else if (n == 0 || errno != EINTR) {
      return true;
    }
  }
  return true;
}

// A server that took no command for the idle limit is gone. What it sent ahead of reading is
// dropped too: it is no answer to the command that never arrived.
void Abandon(Connection& c) {
  c.eof = true;
  c.begin = c.end = 0;
}

}  // namespace

Connection MakeConnection(Fd fd, std::chrono::milliseconds idle_limit) {
  Connection c;
  c.fd = std::move(fd);
  c.idle_limit = idle_limit;
  return c;
}

std::span<const char> Buffered(const Connection& c) {
  return {c.buffer.get() + c.begin, c.end - c.begin};
}

void Consume(Connection& c, std::size_t n) {
  c.begin += std::min(n, c.end - c.begin);
  if (c.begin == c.end) c.begin = c.end = 0;
}

FillResult Fill(Connection& c) {
  if (c.eof) return FillResult::kClosed;
  if (!c.fd.valid()) return MarkClosed(c);
  Compact(c);
  const std::size_t room = kReceiveBufferSize - c.end;
  if (room == 0) return FillResult::kData;
  if (c.tls) return TlsFill(c, c.buffer.get() + c.end, room);
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), c.buffer.get() + c.end, room, MSG_DONTWAIT);
    if (n > 0) {
      c.end += static_cast<std::size_t>(n);
      return FillResult::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FillResult::kWouldBlock;
    return MarkClosed(c);
  }
}

bool WaitReadable(Connection& c) {
  // Bytes of a partial line count for nothing: returning for them would spin the caller.
  if (c.eof || CutLine(Buffered(c), false)) return true;
  if (!c.fd.valid()) return ClosedWith(c, true);
  // Bytes already decrypted inside TLS never show on the socket.
  if (c.tls && TlsPending(c)) return true;
  if (!c.outgoing.empty()) return WaitBothWays(c);
  switch (PollUntil(c.fd.get(), POLLIN, Clock::now() + c.idle_limit)) {
    case PollResult::kReady:
      return true;
    case PollResult::kTimedOut:
      return ClosedWith(c, false);
    default:
      // A failed poll would fail again: end the wait as a closed connection.
      return ClosedWith(c, true);
  }
}

void SendText(Connection& c, std::string_view text) {
  if (!c.fd.valid()) return;
  const bool progressed = c.tls ? TlsSend(c, text) : SendPlain(c, text);
  if (!progressed) Abandon(c);
}

bool SocketReadable(Connection& c) {
  if (!Buffered(c).empty() || c.eof) return true;
  if (!c.fd.valid()) return ClosedWith(c, true);
  if (c.tls) {
    if (TlsPending(c)) return true;
    pollfd p{c.fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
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
