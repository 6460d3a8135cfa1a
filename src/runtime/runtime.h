// The process's services: ending with an exit code, and the one runtime error report.
#pragma once

#include <string>
#include <string_view>

namespace nimbel::runtime {

// The report's own codes, beside the mapped system codes 2 (file not found), 3 (path not
// found), 4 (too many open files) and 5 (access denied).
inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kTooManyOpenFiles = 4;
inline constexpr int kAccessDenied = 5;
inline constexpr int kShortRead = 100;
inline constexpr int kShortWrite = 101;  // also a full disk
inline constexpr int kOutOfMemory = 203;

// Which way the failed call moved data: a number without a code of its own is a short read
// (100) or a short write (101), never the raw errno.
enum class Direction { kRead, kWrite };

// The report's code for a system error number (errno).
int MapSystemError(int err, Direction direction);

// A failure bound for the runtime error report, as a value: "Runtime error CODE at PLACE: REASON".
struct Failure {
  int code = 0;
  std::string place;
  std::string reason;
};

// Runs once on every way out of the process (normal end, help, configuration stop, runtime
// error: before its report); the console uses it to write what it holds and to reset the
// terminal's attributes. One hook; a new one replaces it.
void SetExitHook(void (*hook)());

// Ends the process with `code` after the exit hook has run. Never returns.
[[noreturn]] void ExitProgram(int code);

// Runs the exit hook, writes "Runtime error CODE at PLACE: REASON" to standard error and ends
// with exit code CODE.
[[noreturn]] void RuntimeError(int code, std::string_view place, std::string_view reason);

// RuntimeError for `failure`.
[[noreturn]] void Report(const Failure& failure);

// The failure of a system call: `err` mapped, and the system's reason text.
Failure SystemFailureOf(int err, std::string place, Direction direction);

// RuntimeError for a failed system call: maps `err` and uses the system's reason text.
[[noreturn]] void SystemFailure(int err, std::string_view place, Direction direction);

}  // namespace nimbel::runtime
