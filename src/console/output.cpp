// Console output held until the program is about to wait, and the write loop under it.
#include "console/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/runtime.h"

namespace nimbel::console {
namespace {

constexpr std::string_view kPlace = "writing to the console";

// More than the whole 80x25 screen with every colour change: written out when it is reached.
constexpr std::size_t kHoldLimit = 8192;

// The holder for standard output, finished by the exit hook; none while it does not exist.
ConsoleOutput* standard_output = nullptr;

// An inherited non-blocking descriptor must not turn a full buffer into a failure.
void WaitUntilWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

constexpr int kNothingWritten = -1;

// Writes all of `bytes`; 0, the errno of a failed write, or kNothingWritten.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return kNothingWritten;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitUntilWritable(fd);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// A failed write ends the program with the runtime error report; never returns early.
void WriteAllToConsole(int fd, std::string_view bytes) {
  const int err = WriteAll(fd, bytes);
  if (err == kNothingWritten)
    runtime::RuntimeError(runtime::kShortWrite, kPlace, "nothing was written");
  if (err != 0) runtime::SystemFailure(err, kPlace, runtime::Direction::kWrite);
}

}  // namespace

void WriteQuietly(int fd, std::string_view bytes) { static_cast<void>(WriteAll(fd, bytes)); }

ConsoleOutput::ConsoleOutput(int fd) : fd_(fd) {
  if (fd == STDOUT_FILENO) standard_output = this;
}

ConsoleOutput::~ConsoleOutput() {
  FlushQuietly();
  if (standard_output == this) standard_output = nullptr;
}

void ConsoleOutput::Put(std::string_view bytes) {
  if (held_.size() + bytes.size() <= kHoldLimit) {
    held_.append(bytes);
    return;
  }
  Flush();
  WriteAllToConsole(fd_, bytes);
}

void ConsoleOutput::Flush() {
  if (held_.empty()) return;
  // Taken out first: a failure ends the program, and the exit hook must not write it again.
  std::string bytes;
  bytes.swap(held_);
  WriteAllToConsole(fd_, bytes);
  bytes.clear();
  held_.swap(bytes);  // keeps the room for the next update
}

void ConsoleOutput::FlushQuietly() {
  if (held_.empty()) return;
  WriteQuietly(fd_, held_);
  held_.clear();
}

void FinishStandardOutput() {
  if (standard_output != nullptr) standard_output->FlushQuietly();
}

}  // namespace nimbel::console
