// The few socket and system services the TCP client layer needs, over POSIX.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>

#include "net/fd.h"

namespace nimbel::net {

// Readies the socket library for the process. Nothing needs starting on POSIX; the call
// stays so the session's order of steps is visible.
void sock_init();

// Shuts the socket down both ways, then closes it; the shutdown is what wakes a connect
// blocked on it in another thread. Returns close's result: 0, or -1 for an invalid socket.
int soclose(int sock);
// The same for an owned socket, which is left empty.
void soclose(Fd& sock);
// Shuts the socket down both ways and keeps it open; wakes a connect blocked on it.
void ShutDownSocket(int sock);

// Pauses the calling thread for `ms` milliseconds, also when signals arrive meanwhile.
void DosSleep(std::uint32_t ms);

enum class PollResult { kReady, kTimedOut, kFailed };

// Waits until `events` (poll's POLLIN, POLLOUT) are ready on `fd` or `deadline` has passed;
// an interrupted poll is asked again. kFailed when poll itself fails.
PollResult PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Milliseconds of a monotonic clock (since system start on Linux); never wraps or steps back.
std::int64_t MillisecondCount();

// Runs body(param) on a new thread at once, handle in `thread`. False, with `thread` left
// empty, when the system can not start one.
template <typename T>
[[nodiscard]] bool StartThread(std::thread& thread, void (*body)(T*), T* param) {
  try {
    thread = std::thread(body, param);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The resolver's first IPv4 address for `host` (a zero-terminated copy is asked), in network
// order. False when there is no answer; `address` is then unchanged.
[[nodiscard]] bool LookUpHost(std::string_view host, in_addr& address);

// inet_addr of a zero-terminated copy of `dotted`: network order, all bits set when rejected.
std::uint32_t DottedTextToAddress(std::string_view dotted);

}  // namespace nimbel::net
