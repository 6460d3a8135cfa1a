// Ending the process: the exit hook, exit codes, and the one-line runtime error report.
#include "runtime/runtime.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "sys/error.h"
#include "sys/files.h"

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
  static_cast<void>(sys::WriteAll(sys::StandardError(), text));
}

}  // namespace

int MapSystemError(int err, Direction direction) {
  switch (sys::ClassOf(err)) {
    case sys::ErrorClass::kFileNotFound:
      return kFileNotFound;
    case sys::ErrorClass::kPathNotFound:
      return kPathNotFound;
    case sys::ErrorClass::kTooManyOpenFiles:
      return kTooManyOpenFiles;
    case sys::ErrorClass::kAccessDenied:
      return kAccessDenied;
    case sys::ErrorClass::kNoSpace:
      return kShortWrite;
    case sys::ErrorClass::kNoMemory:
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
  return {MapSystemError(err, direction), std::move(place), sys::ErrorText(err)};
}

void SystemFailure(int err, std::string_view place, Direction direction) {
  RuntimeError(MapSystemError(err, direction), place, sys::ErrorText(err));
}

}  // namespace nimbel::runtime
