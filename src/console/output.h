// The bytes a console has produced but not yet written: one write per screen update instead of
// one per colour run, and none between a command and the wait for its reply.
#pragma once

#include <string>
#include <string_view>

#include "sys/files.h"

namespace nimbel::console {

// Writes all of `bytes` to `out`, retrying interrupted and short writes, and ignores a failure:
// for the way out, where a report could only repeat itself.
void WriteQuietly(sys::NativeHandle out, std::string_view bytes);

// Gathers output for `out` (not owned) until Flush, or until a screenful has gathered. The
// holder on standard output is the one the program's exit hook finishes (FinishStandardOutput).
class ConsoleOutput {
 public:
  explicit ConsoleOutput(sys::NativeHandle out);
  ~ConsoleOutput();  // writes what is left, ignoring a failure
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  sys::NativeHandle handle() const { return out_; }
  void Put(std::string_view bytes);
  // A failed write ends the program with the runtime error report.
  void Flush();
  // For the way out, where a report could only repeat itself: a failure drops the bytes.
  void FlushQuietly();

 private:
  sys::NativeHandle out_;
  std::string held_;
};

// Writes what the console on standard output still holds, ignoring a failure; part of the
// exit hook, so every way out shows the whole screen before anything else is written.
void FinishStandardOutput();

}  // namespace nimbel::console
