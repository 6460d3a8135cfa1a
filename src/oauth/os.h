// The operating-system calls of the OAuth2 flows: random bytes, the token file's replacement, and
// the loopback listener for the browser's redirect. They move onto the system layer (src/sys/)
// when it is merged; nothing else in oauth/ calls the operating system.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sys/deadline.h"

namespace nimbel::oauth::os {

// An owned descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Fills `bytes` from the kernel's random source; false when it cannot.
[[nodiscard]] bool RandomBytes(std::span<unsigned char> bytes);

// Replaces `path` by a file holding `bytes`, owned by the user alone (0600): written to
// `path`.new (a link there is removed, never followed), synced, renamed over `path`, and the
// directory synced. False with the system's reason in `error`; `path` is then untouched.
[[nodiscard]] bool ReplaceFile(const std::string& path, std::string_view bytes, std::string& error);

// A TCP listener on 127.0.0.1 at a port the kernel picks; invalid (port 0) on failure.
struct Listener {
  Descriptor fd;
  std::uint16_t port = 0;
};
[[nodiscard]] Listener ListenLoopback();

enum class Arrival { kConnection, kInput, kTimedOut, kFailed };

// Waits until `listener` has a connection or `input` (-1: none) something to read.
[[nodiscard]] Arrival WaitForArrival(const Listener& listener, int input, sys::Deadline deadline);

// The connection waiting on `listener`; invalid when there was none after all.
[[nodiscard]] Descriptor Accept(const Listener& listener);

// What the client sent up to the end of its request head (a blank line), at most `limit`
// bytes; what it had sent when the deadline passed or it closed.
[[nodiscard]] std::string ReadHead(const Descriptor& client, std::size_t limit,
                                   sys::Deadline deadline);

// Sends `bytes`, giving up at the deadline or when the peer is gone.
void SendAll(const Descriptor& client, std::string_view bytes, sys::Deadline deadline);

enum class InputRead { kLine, kPartial, kEnded };

// Reads what `input` has (once readable) into `pending`, and moves its first line (without
// its line end) into `line`: kLine then; kEnded when the input has ended or failed.
[[nodiscard]] InputRead ReadInputLine(int input, std::string& pending, std::string& line);

}  // namespace nimbel::oauth::os
