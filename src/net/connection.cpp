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
  bool cr_last = false;  // ended by a CR that was the last buffered byte
};

std::optional<std::size_t> Find(std::span<const char> view, char wanted) {
  const void* hit = std::memchr(view.data(), wanted, view.size());
  if (hit == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - view.data());
}

// Applies the line rule to `data`. A CR without a LF in view counts as a line end only when
// `take_cr` is set, so that the caller can first see whether a LF is about to follow.
std::optional<LineCut> CutLine(std::span<const char> data, bool eof, bool take_cr) {
  const auto view = data.first(std::min(data.size(), kMaxLine));
  if (const auto lf = Find(view, '\n')) {
    const bool cr_before = *lf > 0 && view[*lf - 1] == '\r';
    return LineCut{*lf - (cr_before ? 1 : 0), *lf + 1, false, false};
  }
  const bool full = view.size() == kMaxLine;
  if (const auto cr = Find(view, '\r'); cr && (take_cr || full || eof)) {
    if (*cr + 1 == data.size()) return LineCut{*cr, *cr + 1, false, true};
    return LineCut{*cr, *cr + (data[*cr + 1] == '\n' ? 2 : 1), false, false};
  }
  if (full || (eof && !view.empty())) return LineCut{view.size(), view.size(), true, false};
  return std::nullopt;
}

// A LF right after a line that ended in a CR at the buffer's end is that CR's pair.
void DropPairedLf(Connection& c) {
  const auto data = Buffered(c);
  if (!c.skip_lf || data.empty()) return;
  if (data.front() == '\n') Consume(c, 1);
  c.skip_lf = false;
}

void Deliver(Connection& c, LineBuffer& line, const LineCut& cut) {
  std::memcpy(line.data.data(), Buffered(c).data(), cut.length);
  line.data[cut.length] = '\0';
  line.length = cut.length;
  line.continues = cut.continues;
  Consume(c, cut.consumed);
  c.skip_lf = cut.cr_last;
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
  if (c.eof || CutLine(Buffered(c), false, true)) return true;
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
  if (c.tls && c.fd.valid()) return TlsSend(c, text);
  while (!text.empty() && c.fd.valid()) {
    const ssize_t n = ::send(c.fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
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
  DropPairedLf(c);
  auto cut = CutLine(Buffered(c), c.eof, false);
  if (!cut) {
    static_cast<void>(Fill(c));
    DropPairedLf(c);
    cut = CutLine(Buffered(c), c.eof, true);
  }
  if (cut) {
    Deliver(c, line, *cut);
    return LineResult::kLine;
  }
  return c.eof ? LineResult::kClosed : LineResult::kNotYet;
}

LineRun TakeLinesAsReceived(Connection& c) {
  if (c.skip_lf) return {};
  const auto data = Buffered(c);
  std::size_t length = 0;
  bool ends_message = false;
  // The same cut as the line reader's: a line as it stands is one that ends in CR LF.
  while (!ends_message) {
    const auto cut = CutLine(data.subspan(length), c.eof, false);
    if (!cut || cut->continues || cut->consumed != cut->length + 2) break;
    ends_message = cut->length == 1 && data[length] == '.';
    length += cut->consumed;
  }
  Consume(c, length);
  return {data.first(length), ends_message};
}

bool TakeLateLfDue(Connection& c) { return std::exchange(c.skip_lf, false); }

}  // namespace nimbel::net
