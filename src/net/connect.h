// Connecting with a time limit: a blocking connect on a worker thread, watched every 10 ms.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "net/fd.h"

namespace nimbel::net {

// Whole seconds of a monotonic clock.
std::int32_t ClockSeconds();
// elapsed = ClockSeconds() - start; true when elapsed >= limit and elapsed != 0.
bool TimeUp(std::int32_t start, std::int32_t limit);

// What the caller and the worker share. The worker writes connect_result, then connected,
// then running (release); the caller reads the flags with acquire.
struct ConnectJob {
  std::atomic<std::int32_t> connectResult{-1};
  int sock = -1;
  sockaddr_in address{};
  std::atomic<bool> connected{false};
  std::atomic<bool> running{false};
  std::int32_t started = 0;
};

void ConnectWorker(ConnectJob* job);

// 0 when `sock` is connected to `address` within `seconds`, -1 otherwise (refused, failed, or
// out of time). On a time-out the socket is closed (`sock` reset) and the worker joined, also
// when the worker reported success in the very step the time ran out.
[[nodiscard]] int ConnectWithin(Fd& sock, const sockaddr_in& address, std::int32_t seconds);

}  // namespace nimbel::net
