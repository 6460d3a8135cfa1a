// The bytes beneath a TLS session: whatever carries them (a socket, the program's connection)
// serves these two calls, so the session is tested and reused apart from it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "sys/deadline.h"

namespace nimbel::tls {

// How a transfer ended: done, out of time, the peer closed, or the transport failed.
enum class IoStatus { kDone, kTimedOut, kClosed, kFailed };

struct IoResult {
  IoStatus status = IoStatus::kFailed;
  std::size_t bytes = 0;  // with kDone: how many were moved, at least one
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends all of `bytes` by `deadline`: kDone, or why not (some may have gone).
  [[nodiscard]] virtual IoStatus Send(std::string_view bytes, sys::Deadline deadline) = 0;
  // Receives what has arrived into `room`, waiting for at least one byte until `deadline`.
  [[nodiscard]] virtual IoResult Receive(std::span<char> room, sys::Deadline deadline) = 0;
};

}  // namespace nimbel::tls
