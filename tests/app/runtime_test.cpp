// The runtime's error codes, its one-line error report, and the exit hook.
#include "runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace nimbel::runtime {
namespace {

using testing::ExitedWithCode;
using testing::StrEq;

// Every errno lands on a documented code: those without one of their own on the short read or
// short write of their direction.
TEST(MapSystemError, GivesOnlyTheReportCodes) {
  struct Case {
    int err;
    int read;
    int write;
  };
  // ENOSPC, EDQUOT and EFBIG give 101 even when reading. From EIO on, the rows have no code of
  // their own, so the direction decides: 100 for a read, 101 for a write.
  const Case cases[] = {
      {ENOENT, 2, 2},     {ENOTDIR, 3, 3},    {ENAMETOOLONG, 3, 3}, {ELOOP, 3, 3},
      {EMFILE, 4, 4},     {ENFILE, 4, 4},     {EACCES, 5, 5},       {EPERM, 5, 5},
      {EROFS, 5, 5},      {ENOSPC, 101, 101}, {EDQUOT, 101, 101},   {EFBIG, 101, 101},
      {ENOMEM, 203, 203}, {EIO, 100, 101},    {EPIPE, 100, 101},    {EISDIR, 100, 101},
      {EBADF, 100, 101},
  };
  for (const auto& [err, read, write] : cases) {
    EXPECT_EQ(MapSystemError(err, Direction::kRead), read) << err;
    EXPECT_EQ(MapSystemError(err, Direction::kWrite), write) << err;
  }
}

TEST(RuntimeError, WritesOneLineAndExitsWithItsCode) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
  // StrEq compares the child's whole error output, so a second line would fail.
  EXPECT_EXIT(RuntimeError(101, "writing mail.box", "No space left on device"), ExitedWithCode(101),
              StrEq("Runtime error 101 at writing mail.box: No space left "
                    "on device\n"));
}

TEST(SystemFailure, MapsTheErrorAndGivesTheSystemsReason) {
  EXPECT_EXIT(SystemFailure(ENOENT, "opening x", Direction::kRead), ExitedWithCode(2),
              StrEq("Runtime error 2 at opening x: No such file or directory\n"));
  EXPECT_EXIT(SystemFailure(EPIPE, "writing the console", Direction::kWrite), ExitedWithCode(101),
              StrEq("Runtime error 101 at writing the console: Broken pipe\n"));
  EXPECT_EXIT(SystemFailure(EISDIR, "reading nimbel.cfg", Direction::kRead), ExitedWithCode(100),
              StrEq("Runtime error 100 at reading nimbel.cfg: Is a directory\n"));
}

// A direct write bypasses stream buffers, so "hook" appears at the moment the hook runs and the
// order of the lines can be trusted.
void WriteHook() { static_cast<void>(::write(STDERR_FILENO, "hook\n", 5)); }
// This hook enters the exit path again while that path is still running it.
void FailingHook() { RuntimeError(5, "resetting the terminal", "Permission denied"); }

TEST(ExitProgram, RunsTheHookFirst) {
  // The hook is set inside the statement, and so in the child: the test process and the other
  // tests keep theirs unchanged.
  EXPECT_EXIT(
      {
        SetExitHook(WriteHook);
        ExitProgram(7);
      },
      ExitedWithCode(7), StrEq("hook\n"));
  // An error runs the hook before its report is written, so the report comes second.
  EXPECT_EXIT(
      {
        SetExitHook(WriteHook);
        RuntimeError(4, "opening x", "Too many open files");
      },
      ExitedWithCode(4), StrEq("hook\nRuntime error 4 at opening x: Too many open files\n"));
}

// If the hook ran again for its own error, it would call itself without end. Its code 5 replaces
// the 0 first asked for.
TEST(ExitProgram, AHookThatFailsEndsWithItsOwnReportOnce) {
  EXPECT_EXIT(
      {
        SetExitHook(FailingHook);
        ExitProgram(0);
      },
      ExitedWithCode(5), StrEq("Runtime error 5 at resetting the terminal: Permission denied\n"));
}

}  // namespace
}  // namespace nimbel::runtime
