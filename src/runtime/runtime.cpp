// Ending the process: the exit hook, exit codes, and the one-line runtime error report.
#include "runtime/runtime.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace nimbel::runtime {
namespace {

void (*exit_hook)() = nullptr;
bool exit_hook_ran = false;

// Marked before the call, so a hook that itself fails and ends the program cannot loop.
void RunExitHook() {
  if (exit_hook == nullptr || exit_hook_ran) return;
  exit_hook_ran = true;
  exit_hook();
}

// Best effort: there is nowhere left to report a failing standard error.
void WriteAllToStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int MapSystemError(int err, Direction direction) {
  switch (err) {
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
      return kAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kShortWrite;
    case ENOMEM:
      return kOutOfMemory;
    default:
      return direction == Direction::kRead ? kShortRead : kShortWrite;
  }
}

void SetExitHook(void (*hook)()) { exit_hook = hook; }

void ExitProgram(int code) {
  RunExitHook();
  std::exit(code);
}

void RuntimeError(int code, std::string_view place, std::string_view reason) {
  // The screen is finished first, so the report comes after the last thing it showed.
  RunExitHook();
  // Written in pieces without allocating: the report must work when memory has run out.
  std::array<char, 16> number{};
  const auto end = std::to_chars(number.data(), number.data() + number.size(), code).ptr;
  WriteAllToStandardError("Runtime error ");
  WriteAllToStandardError(std::string_view(number.data(), end));
  WriteAllToStandardError(" at ");
  WriteAllToStandardError(place);
  WriteAllToStandardError(": ");
  WriteAllToStandardError(reason);
  WriteAllToStandardError("\n");
  ExitProgram(code);
}

void Report(const Failure& failure) { RuntimeError(failure.code, failure.place, failure.reason); }

Failure SystemFailureOf(int err, std::string place, Direction direction) {
  return {MapSystemError(err, direction), std::move(place), std::strerror(err)};
}

void SystemFailure(int err, std::string_view place, Direction direction) {
  RuntimeError(MapSystemError(err, direction), place, std::strerror(err));
}

}  // namespace nimbel::runtime
