// One run at a time per mailbox: an exclusive lock on a file beside it, held for the whole run.
#pragma once

#include <string>
#include <string_view>

#include "console/console.h"
#include "sys/files.h"

namespace nimbel::app {

// The exit code of a run that ended at once because another run holds the lock.
inline constexpr int kExitRunLocked = 17;

// kHeld: this run holds the lock. kTaken: another process holds it. kSkipped: the lock file
// could not be opened or locked for any other reason (its directory missing, no permission, a
// file system without locks, a symlink or anything but a regular file in its place); the run
// goes on without it, as it always did.
enum class LockState { kHeld, kTaken, kSkipped };

struct RunLock {
  sys::File file;  // open while held; closing it (or the process ending) releases the lock
  LockState state = LockState::kSkipped;
};

// The lock file of the mailbox `thefile`: its name with ".lock" appended.
std::string LockFileName(std::string_view thefile);

// Takes the lock for `thefile` without waiting, creating the lock file (mode 0600) if need be.
// The file stays when the lock is released: removing it would let two runs lock two files.
[[nodiscard]] RunLock TakeRunLock(std::string_view thefile);

// Writes the one line that says another run holds the lock; returns kExitRunLocked.
int ShowRunLocked(console::Console& console, std::string_view thefile);

}  // namespace nimbel::app
