// TCP sockets: an owned handle, a connect that never blocks, a listener on loopback and its
// accept, readiness waits against a deadline, and sends and receives that never block and never
// raise a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/address.h"
#include "sys/deadline.h"
#include "sys/files.h"

namespace nimbel::sys {

// The platform's own socket handle, opaque to callers: a descriptor here, a SOCKET on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Owns one socket; its end closes it.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, kNoSocket);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Reset(); }

  [[nodiscard]] bool valid() const { return handle_ != kNoSocket; }
  [[nodiscard]] SocketHandle native() const { return handle_; }
  [[nodiscard]] SocketHandle release() { return std::exchange(handle_, kNoSocket); }
  // Closes the socket, if any; a failure to close is not reported.
  void Reset();

 private:
  SocketHandle handle_ = kNoSocket;
};

// A TCP socket for addresses of `family`, in non-blocking mode and kept from child processes;
// invalid when the system gave none.
[[nodiscard]] Socket OpenStreamSocket(Family family);

enum class ConnectState { kConnected, kPending, kFailed };

// Starts connecting `socket` to `address` without waiting: kConnected when it connected at
// once, kPending while the handshake is under way (wait for it writable, then FinishConnect).
// A socket that connected has TCP_NODELAY set: every small command goes out at once.
[[nodiscard]] ConnectState StartConnect(const Socket& socket, const Address& address);
// The outcome of a pending connect after a wait saw the socket ready: kConnected (with
// TCP_NODELAY set), kFailed, or kPending when the handshake is still under way.
[[nodiscard]] ConnectState FinishConnect(const Socket& socket);

// What a wait is for: a receive, a send, or either, that would not block.
enum class Interest { kRead, kWrite, kReadWrite };
enum class WaitStatus { kReady, kTimedOut, kFailed };

// What a wait found. An error or a hang-up counts as readable and writable: the call fails at
// once, which is the answer the caller needs.
struct Readiness {
  WaitStatus status = WaitStatus::kTimedOut;
  bool readable = false;
  bool writable = false;
};

// Waits until `socket` is ready for `interest`, or `deadline` has passed (a deadline in the past
// still looks once), in steps of the one clamp rule (WaitMillis); an interrupted wait resumes.
// kFailed when the wait itself failed, which would fail again.
[[nodiscard]] Readiness WaitSocket(const Socket& socket, Interest interest,
                                   const Deadline& deadline);

// The same wait on several sockets at once: `each` holds one entry per socket, in order, and
// `status` is kReady when any of them is.
struct AnyReadiness {
  WaitStatus status = WaitStatus::kTimedOut;
  std::vector<Readiness> each;
};
[[nodiscard]] AnyReadiness WaitAny(std::span<const Socket> sockets, Interest interest,
                                   const Deadline& deadline);

// How a send or a receive ended.
enum class IoStatus {
  kDone,        // `bytes` moved, at least one (none only for an empty send)
  kWouldBlock,  // nothing could move without waiting
  kClosed,      // a receive found the peer's orderly close
  kFailed,      // the connection failed (reset, or a send to a closed peer)
};
struct IoResult {
  IoStatus status = IoStatus::kFailed;
  std::size_t bytes = 0;
};

// Sends what the socket takes now of `bytes`, never waiting, whatever the socket's mode; a
// closed peer is kFailed, never a signal. An interrupted call is retried.
[[nodiscard]] IoResult Send(const Socket& socket, std::string_view bytes);
// Receives what has arrived, at most `into.size()` bytes, never waiting, whatever the socket's
// mode. An interrupted call is retried.
[[nodiscard]] IoResult Receive(const Socket& socket, std::span<char> into);

// A listening TCP socket on the loopback address of `family` (127.0.0.1 or ::1) and its port.
struct Listening {
  Socket socket;  // invalid when the listener could not be made
  std::uint16_t port = 0;
};

// Listens on the loopback address of `family` at `port` (0: one the system picks), non-blocking
// and kept from child processes; an IPv6 listener takes IPv6 only. Invalid on failure.
[[nodiscard]] Listening ListenLoopback(Family family, std::uint16_t port = 0);

// The next connection waiting on `listener`, non-blocking and kept from child processes; invalid
// when none is waiting (or it went away before it was taken).
[[nodiscard]] Socket Accept(const Socket& listener);

// What a wait for something to read on sockets and one other handle found.
struct ReadableAmong {
  WaitStatus status = WaitStatus::kTimedOut;
  std::vector<bool> sockets;  // per socket, in order: readable (or failing)
  bool handle = false;        // the other handle is readable, at its end, or failing
};

// Waits until one of `sockets` or `handle` (kNoHandle: none; a pipe or terminal such as
// standard input) has something to read, or `deadline` passes; an interrupted wait resumes.
[[nodiscard]] ReadableAmong WaitReadable(std::span<const Socket> sockets, NativeHandle handle,
                                         const Deadline& deadline);

// The address `socket` is connected to; nullopt when it is not connected.
[[nodiscard]] std::optional<Address> PeerAddress(const Socket& socket);

}  // namespace nimbel::sys
