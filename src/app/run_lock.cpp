// The run lock: flock on THEFILE.lock, never waited for.
#include "app/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>
#include <utility>

namespace nimbel::app {

std::string LockFileName(std::string_view thefile) { return std::string(thefile) + ".lock"; }

RunLock TakeRunLock(std::string_view thefile) {
  const std::string name = LockFileName(thefile);
  // O_NONBLOCK: a FIFO in the lock file's place must not hold the run up at the open.
  net::Fd fd(::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd.valid()) return {};
  int result = 0;
  do {
    result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {std::move(fd), LockState::kHeld};
  return {{}, errno == EWOULDBLOCK ? LockState::kTaken : LockState::kSkipped};
}

int ShowRunLocked(console::Console& console, std::string_view thefile) {
  console.Write("Oops!  Another run of Nimbel is fetching into ");
  console.Write(thefile);
  console.Write(" (" + LockFileName(thefile) + " is locked); this run stops.");
  console.WriteLineEnd();
  return kExitRunLocked;
}

}  // namespace nimbel::app
