// How the fuzz targets hand server bytes to the code under test: a connection that already
// holds them, or a socket pair whose server end wrote them and keeps what the client sends.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "net/connection.h"
#include "support/fd.h"

namespace nimbel::fuzz {

// Short: every read meets either bytes or the peer's end, so no wait ever lasts.
inline constexpr std::chrono::milliseconds kFeedIdle{50};

// A connection whose buffer holds `bytes` (at most the receive buffer) and whose peer has
// closed: the readers take them without a socket, and end where they end.
inline net::Connection HeldBytes(std::string_view bytes) {
  Require(bytes.size() <= net::kReceiveBufferSize, "harness: more bytes than the buffer holds");
  net::Connection c = net::MakeConnection(sys::Socket(), kFeedIdle);
  if (!bytes.empty()) std::memcpy(c.buffer.get(), bytes.data(), bytes.size());
  c.end = bytes.size();
  c.eof = true;
  return c;
}

// The client's connection, and the server's end that has sent everything and shut down its
// sending side; what the client sends stays in the socket for Sent.
struct Wire {
  net::Connection client;
  test::Fd server;
};

inline Wire MakeWire(std::string_view server_bytes) {
  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "harness: socketpair");
  Wire w{net::MakeConnection(sys::Socket(fds[0]), kFeedIdle), test::Fd(fds[1])};
  const int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t done = 0;
  while (done < server_bytes.size()) {
    const ssize_t n = ::send(fds[1], server_bytes.data() + done, server_bytes.size() - done,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    Require(n > 0, "harness: the socket pair refused the server's bytes");
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  return w;
}

// Everything the client has sent so far.
inline std::string Sent(const Wire& w) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(w.server.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// The input's bytes from `from` on (none past its end).
inline std::string_view Rest(const std::uint8_t* data, std::size_t size, std::size_t from) {
  if (from >= size) return {};
  return {reinterpret_cast<const char*>(data) + from, size - from};
}

}  // namespace nimbel::fuzz
