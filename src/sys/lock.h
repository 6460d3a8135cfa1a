// Advisory whole-file locks: the run lock and the mbox lock, both exclusive.
#pragma once

#include "sys/deadline.h"
#include "sys/files.h"

namespace nimbel::sys {

// kHeld: this process holds it. kTaken: another holds it (still, at the deadline). kFailed:
// the lock could not be asked for (a file system without locks). `error` says why, also for
// kTaken ("Resource temporarily unavailable").
enum class LockState { kHeld, kTaken, kFailed };

struct [[nodiscard]] Locked {
  LockState state = LockState::kFailed;
  int error = 0;
};

// Takes the exclusive lock of `file` without waiting.
[[nodiscard]] Locked TryLock(const File& file);
// Takes the exclusive lock of `file`, waiting for its holder to let it go until `deadline`.
// The wait ends as soon as the lock is free; no thread is left behind.
[[nodiscard]] Locked LockWithin(const File& file, const Deadline& deadline);
// Lets the lock go (closing the file does too).
void Unlock(const File& file);

}  // namespace nimbel::sys
