// The flag file an event scheduler watches: created or touched after a run that delivered mail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/exit_codes.h"

namespace nimbel::app {

int TouchSemaphore(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return errno;
  // Null times: now, and allowed to the file's writer even when another user owns it.
  const int err = ::futimens(fd, nullptr) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace nimbel::app
