// Console output held until the program is about to wait, and the write loop under it.
#include "console/output.h"

#include "runtime/runtime.h"
#include "sys/error.h"

namespace nimbel::console {
namespace {

constexpr std::string_view kPlace = "writing to the console";

// More than the whole 80x25 screen with every colour change: written out when it is reached.
constexpr std::size_t kHoldLimit = 8192;

// The holder for standard output, finished by the exit hook; none while it does not exist.
ConsoleOutput* standard_output = nullptr;

// A failed write ends the program with the runtime error report; never returns early.
void WriteAllToConsole(sys::NativeHandle out, std::string_view bytes) {
  const int err = sys::WriteAll(out, bytes);
  if (err == sys::kNothingWritten)
    runtime::RuntimeError(runtime::kShortWrite, kPlace, "nothing was written");
  if (err != 0) runtime::SystemFailure(err, kPlace, runtime::Direction::kWrite);
}

}  // namespace

void WriteQuietly(sys::NativeHandle out, std::string_view bytes) {
  static_cast<void>(sys::WriteAll(out, bytes));
}

ConsoleOutput::ConsoleOutput(sys::NativeHandle out) : out_(out) {
  if (out == sys::StandardOutput()) standard_output = this;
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
  WriteAllToConsole(out_, bytes);
}

void ConsoleOutput::Flush() {
  if (held_.empty()) return;
  // Taken out first: a failure ends the program, and the exit hook must not write it again.
  std::string bytes;
  bytes.swap(held_);
  WriteAllToConsole(out_, bytes);
  bytes.clear();
  held_.swap(bytes);  // keeps the room for the next update
}

void ConsoleOutput::FlushQuietly() {
  if (held_.empty()) return;
  WriteQuietly(out_, held_);
  held_.clear();
}

void FinishStandardOutput() {
  if (standard_output != nullptr) standard_output->FlushQuietly();
}

}  // namespace nimbel::console
