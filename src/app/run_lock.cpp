// The run lock: an exclusive lock on THEFILE.lock, never waited for.
#include "app/run_lock.h"

#include <string>
#include <utility>

#include "sys/lock.h"

namespace nimbel::app {

std::string LockFileName(std::string_view thefile) { return std::string(thefile) + ".lock"; }

RunLock TakeRunLock(std::string_view thefile) {
  // Never through a symlink: a dangling one would have its target created.
  sys::Opened lock = sys::Open(LockFileName(thefile), {sys::OpenMode::kReadCreate,
                                                       sys::Wanted::kRegular, sys::Links::kRefuse});
  if (!lock.error.ok()) return {};
  switch (sys::TryLock(lock.file).state) {
    case sys::LockState::kHeld:
      return {std::move(lock.file), LockState::kHeld};
    case sys::LockState::kTaken:
      return {{}, LockState::kTaken};
    default:
      return {};
  }
}

int ShowRunLocked(console::Console& console, std::string_view thefile) {
  console.Write("Oops!  Another run of Nimbel is fetching into ");
  console.Write(thefile);
  console.Write(" (" + LockFileName(thefile) + " is locked); this run stops.");
  console.WriteLineEnd();
  return kExitRunLocked;
}

}  // namespace nimbel::app
