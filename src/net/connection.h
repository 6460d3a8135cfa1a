// One server connection: the socket, and the receive buffer that every reader takes lines from.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/address.h"
#include "sys/sockets.h"

struct ssl_st;

namespace nimbel::net {

// Frees a TLS session (defined with the TLS layer); the socket stays open.
struct SslFree {
  void operator()(ssl_st* ssl) const;
};

inline constexpr std::size_t kReceiveBufferSize = 64 * 1024;
inline constexpr std::size_t kLineBufferSize = 4097;
// A server silent this long, before a reply or in the middle of one, counts as gone.
inline constexpr std::chrono::milliseconds kIdleLimit{300'000};

// One delivered line: at most 4096 bytes, zero-terminated, without its line end. It may hold
// zero bytes of its own, so `length` and not the first zero tells where it ends.
struct LineBuffer {
  std::array<char, kLineBufferSize> data{};
  // From here on every byte is zero, so clearing the buffer costs what was written, not 4 KiB
  // a reply; unknown (the whole buffer) until the first clear.
  std::size_t dirty = kLineBufferSize;
  std::size_t length = 0;
  bool continues = false;  // no line end yet: the next delivery carries on this line
  std::string_view text() const { return {data.data(), length}; }
};

// Outcome of one receive call into the buffer.
enum class FillResult { kData, kClosed, kWouldBlock };

// Its end ends a TLS session with close_notify (EndTls) before the socket closes.
struct Connection {
  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sys::Socket socket;
  std::chrono::milliseconds idle_limit = kIdleLimit;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReceiveBufferSize);
  std::size_t begin = 0;   // first byte not yet taken
  std::size_t end = 0;     // one past the last byte received
  bool eof = false;        // the peer closed, a receive failed, or the idle limit ran out
  bool timed_out = false;  // eof because the idle limit ran out
  // Set once a TLS handshake succeeded: from then on every receive and send goes through it.
  std::unique_ptr<ssl_st, SslFree> tls;
  // The one outgoing queue: every byte sent goes through it, in order (duplex.h); every wait
  // for a reply sends it on.
  std::string outgoing;
};

// Takes ownership of a connected socket.
Connection MakeConnection(sys::Socket socket, std::chrono::milliseconds idle_limit = kIdleLimit);
// The address the connection's socket is connected to; nullopt without one.
[[nodiscard]] std::optional<Address> PeerAddress(const Connection& c);

// Bytes received and not yet taken.
std::span<const char> Buffered(const Connection& c);
// Marks the first `n` buffered bytes as taken.
void Consume(Connection& c, std::size_t n);
// One receive call, without waiting, into the free end of the buffer (compacting it first).
// kClosed on an orderly close or a receive error, from then on for good.
FillResult Fill(Connection& c);
// Waits until more data can be received (or the peer closed): true; false when the idle
// limit ran out first, which also marks the connection closed. Returns at once when the
// buffer already holds a line; the bytes of a partial line alone do not end the wait.
[[nodiscard]] bool WaitReadable(Connection& c);

// Queues `text` behind what is queued already and sends the whole queue (QueueText, then
// SendQueued until it is empty: duplex.cpp), never waiting longer than the idle limit without
// progress: then the connection counts as closed, so the reply's read fails. Other failures
// are not reported; a closed peer never raises a signal.
void SendText(Connection& c, std::string_view text);
// True when a read would not block: data buffered or queued, the peer closed, or an error.
bool SocketReadable(Connection& c);
// What one call of the line reader did.
enum class LineResult {
  kLine,    // one line, or a piece of a line over 4096 bytes (`continues` set), in `line`
  kNotYet,  // no whole line is there yet
  kClosed,  // the peer has closed and every buffered byte has been delivered
};

// Never waits: takes the next line into `line` if there is one. Only a LF ends a line (a CR
// right before it is dropped with it); a lone CR is a byte of the line like any other.
[[nodiscard]] LineResult ReceiveLine(Connection& c, LineBuffer& line);

// A run of whole message lines taken from the front of the buffer: their bytes stand exactly
// as the line reader's lines followed by CR LF would be written, and stay valid until the next
// receive.
struct LineRun {
  std::span<const char> bytes;  // empty: the next line is for the line reader
  bool ends_message = false;    // the run's last line is "."
};

// Takes the lines that end in CR LF within 4096 bytes, through the first "." line. Leaves any
// other line (one ended by a LF alone, a piece of a long line) to ReceiveLine.
[[nodiscard]] LineRun TakeLinesAsReceived(Connection& c);

}  // namespace nimbel::net
