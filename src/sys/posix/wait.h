// Inside the POSIX system layer: the one readiness wait on descriptors, against a deadline.
#pragma once

#include <poll.h>

#include <span>

#include "sys/deadline.h"

namespace nimbel::sys::posix {

// What a wait for a descriptor found.
enum class Readiness { kReady, kTimedOut, kFailed };

// Waits until `fd` shows one of `events` (poll flags; errors and hang-ups count as ready) or
// `deadline` passes; a signal's interruption is retried. `revents`, when given, gets poll's flags.
[[nodiscard]] Readiness WaitFor(int fd, short events, const Deadline& deadline,
                                short* revents = nullptr);

// The same wait on several descriptors: kReady when any of `watched` shows its events, each
// entry's revents then telling which.
[[nodiscard]] Readiness WaitForAny(std::span<pollfd> watched, const Deadline& deadline);

}  // namespace nimbel::sys::posix
