// Loopback sockets for test servers and clients, and reads and writes bounded by a deadline and
// a stop descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fd.h"

namespace nimbel::test {

using Millis = std::chrono::milliseconds;

// A limit that never runs out: the wait lasts until the peer closes or the run is stopped.
inline constexpr Millis kUntilClosed = Millis::max();

// Binds 127.0.0.1:`port` (0: the kernel picks) and listens. Invalid on failure, with errno set.
test::Fd ListenLoopback(std::uint16_t port);
// A blocking TCP connection to 127.0.0.1:`port`; invalid when it cannot be made.
test::Fd ConnectLoopback(std::uint16_t port);
// The port a bound socket has; 0 on failure.
std::uint16_t LocalPort(int fd);

enum class Wait { kReady, kTimeout, kStopped };

// Now + `limit`; kUntilClosed never comes.
std::chrono::steady_clock::time_point DeadlineAfter(Millis limit);
// Waits for `events` on `fd` (-1: only for the stop descriptor or the deadline); `stop_fd`
// (-1: none) readable ends the wait as kStopped.
Wait WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, int stop_fd);
// Sends every byte, waiting at most `limit` for each chance to write; false when the peer is
// gone, the run stopped, or the peer stops reading.
bool SendWithin(int fd, std::string_view bytes, Millis limit, int stop_fd);

// A server's view of a client's command lines.
struct LineReader {
  int fd = -1;
  int stop_fd = -1;
  std::string pending;  // received, not yet taken as a line
  bool closed = false;  // the client closed (or reset) its side
};

enum class ReadStatus { kLine, kClosed, kTimeout, kStopped };

// Moves the first LF-ended line out of `pending`, without its LF and a CR before it.
bool TakeLine(LineReader& reader, std::string& line);
// Receives what is waiting, without blocking; false when the client has closed.
bool ReceiveSome(LineReader& reader);
// The next line, waiting until `deadline`.
ReadStatus ReadLine(LineReader& reader, std::chrono::steady_clock::time_point deadline,
                    std::string& line);

}  // namespace nimbel::test
