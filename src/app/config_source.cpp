// The configuration file's bytes: opened without blocking, checked, then read whole.
#include "app/config_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "net/fd.h"
#include "text/strings.h"

namespace nimbel::app {
namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused once it is open.
net::Fd OpenWithoutWaiting(const std::string& name) {
  return net::Fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

// Returns the name that was tried last; `fd` is open when one of them could be opened.
std::string OpenConfig(std::string_view file_name, net::Fd& fd) {
  std::string name(file_name);
  fd = OpenWithoutWaiting(name);
  // A file copied from a system without letter case in names may carry its name in capitals.
  if (fd.valid() || errno != ENOENT) return name;
  name = text::UpperCaseText(file_name);
  fd = OpenWithoutWaiting(name);
  return name;
}

// Reads up to one byte past the limit, so that a file that grew is still refused; the errno
// of a failed read, else 0.
int ReadUpToTheLimit(int fd, std::string& bytes) {
  char chunk[16384];
  while (bytes.size() <= kConfigSizeLimit) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

ConfigRead ReadConfigFile(std::string_view file_name) {
  net::Fd fd;
  const std::string name = OpenConfig(file_name, fd);
  if (!fd.valid()) return ConfigStop{MissingFileMessage()};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ConfigFailure{errno, "reading " + name};
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ConfigStop{NotRegularMessage()};
  if (st.st_size > static_cast<off_t>(kConfigSizeLimit)) return ConfigStop{TooLargeMessage()};
  ConfigBytes read{{}, name};
  if (const int error = ReadUpToTheLimit(fd.get(), read.bytes); error != 0) {
    return ConfigFailure{error, "reading " + name};
  }
  if (read.bytes.size() > kConfigSizeLimit) return ConfigStop{TooLargeMessage()};
  // After EINTR the descriptor is gone on Linux; only a real error is reported.
  if (::close(fd.release()) != 0 && errno != EINTR) return ConfigFailure{errno, "closing " + name};
  return read;
}

std::string NotRegularMessage() {
  return "Oops!  NIMBEL.CFG is not a regular file, please check NIMBEL.CFG!\a\a";
}

std::string TooLargeMessage() {
  return "Oops!  NIMBEL.CFG is larger than 1 MiB, please check NIMBEL.CFG!\a\a";
}

}  // namespace nimbel::app
