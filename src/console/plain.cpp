// The write loop every console shares, and the plain console.
#include "console/plain.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/runtime.h"

namespace nimbel::console {
namespace {

constexpr std::string_view kPlace = "writing to the console";

// An inherited non-blocking descriptor must not turn a full buffer into a failure.
void WaitUntilWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void WriteAllToConsole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      runtime::RuntimeError(runtime::kShortWrite, kPlace, "nothing was written");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitUntilWritable(fd);
    } else if (errno != EINTR) {
      runtime::SystemFailure(errno, kPlace);
    }
  }
}

void PlainConsole::Write(std::string_view text) { WriteAllToConsole(fd_, text); }

void PlainConsole::WriteLineEnd() { WriteAllToConsole(fd_, "\r\n"); }

}  // namespace nimbel::console
