// The flag file an event scheduler watches: created or touched after a run that delivered mail.
#include "app/exit_codes.h"
#include "sys/files.h"

namespace nimbel::app {

sys::FileError TouchSemaphore(const std::string& path) {
  const sys::Opened flag = sys::Open(path, {.mode = sys::OpenMode::kTouch});
  if (!flag.error.ok()) return flag.error;
  return {sys::TouchTimes(flag.file), {}};
}

}  // namespace nimbel::app
