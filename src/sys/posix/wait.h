// Inside the POSIX system layer: the one readiness wait on a descriptor, against a deadline.
#pragma once

#include "sys/deadline.h"

namespace nimbel::sys::posix {

// What a wait for a descriptor found.
enum class Readiness { kReady, kTimedOut, kFailed };

// Waits until `fd` shows one of `events` (poll flags; errors and hang-ups count as ready) or
// `deadline` passes; a signal's interruption is retried. `revents`, when given, gets poll's flags.
[[nodiscard]] Readiness WaitFor(int fd, short events, const Deadline& deadline,
                                short* revents = nullptr);

}  // namespace nimbel::sys::posix
