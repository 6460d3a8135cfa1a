// The runtime's error codes, its one-line error report, and the exit hook.
#include "runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace nimbel::runtime {
namespace {

using testing::ExitedWithCode;
using testing::StrEq;

TEST(MapSystemError, GivesTheReportCodes) {
  const std::pair<int, int> cases[] = {
      {ENOENT, 2},   {ENOTDIR, 3}, {ENAMETOOLONG, 3}, {ELOOP, 3},       {EMFILE, 4},   {ENFILE, 4},
      {EACCES, 5},   {EPERM, 5},   {EROFS, 5},        {ENOSPC, 101},    {EDQUOT, 101}, {EFBIG, 101},
      {ENOMEM, 203}, {EIO, EIO},   {EPIPE, EPIPE},    {EISDIR, EISDIR},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(MapSystemError(err), code) << err;
}

TEST(RuntimeError, WritesOneLineAndExitsWithItsCode) {
  EXPECT_EXIT(RuntimeError(101, "writing mail.box", "No space left on device"), ExitedWithCode(101),
              StrEq("Runtime error 101 at writing mail.box: No space left "
                    "on device\n"));
}

TEST(SystemFailure, MapsTheErrorAndGivesTheSystemsReason) {
  EXPECT_EXIT(SystemFailure(ENOENT, "opening x"), ExitedWithCode(2),
              StrEq("Runtime error 2 at opening x: No such file or directory\n"));
  EXPECT_EXIT(SystemFailure(EPIPE, "writing the console"), ExitedWithCode(EPIPE),
              StrEq("Runtime error 32 at writing the console: Broken pipe\n"));
}

void WriteHook() { static_cast<void>(::write(STDERR_FILENO, "hook\n", 5)); }
void FailingHook() { RuntimeError(5, "resetting the terminal", "Permission denied"); }

TEST(ExitProgram, RunsTheHookFirst) {
  EXPECT_EXIT(
      {
        SetExitHook(WriteHook);
        ExitProgram(7);
      },
      ExitedWithCode(7), StrEq("hook\n"));
  EXPECT_EXIT(
      {
        SetExitHook(WriteHook);
        RuntimeError(4, "opening x", "Too many open files");
      },
      ExitedWithCode(4), StrEq("hook\nRuntime error 4 at opening x: Too many open files\n"));
}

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
