// The system layer on real files, locks and processes: opens that refuse and never block, the
// bounded lock wait, a command's time limit over its whole group, and no core dumps.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"
#include "sys/files.h"
#include "sys/lock.h"
#include "sys/process.h"
#include "sys/signals.h"

namespace nimbel::sys {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each row names a path, a request and one of three outcomes: refused by kind, failed with an
// error number, or opened. A refusal for kind sets no error number, so the two expectations are
// separate columns, and a row with neither must yield a valid file.
TEST(Open, RefusesWhatIsNotWantedAndNeverBlocks) {
  test::TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(test::WriteFile(dir / "file", "x"));
  // The link's target is never made, so an open that followed the link while creating would leave
  // "absent" behind; the check after the loop looks for that.
  std::filesystem::create_symlink(dir / "absent", dir / "dangling");
  const struct {
    std::string path;
    OpenRequest request;
    std::optional<FileKind> refused;
    bool fails;  // with an error number
  } cases[] = {
      {fifo, {OpenMode::kAppend}, FileKind::kFifo, false},  // no reader: still named
      {fifo, {OpenMode::kTouch}, FileKind::kFifo, false},
      {fifo, {OpenMode::kRead}, FileKind::kFifo, false},
      {"/dev/null", {OpenMode::kAppend}, FileKind::kDevice, false},
      {dir.path().string(), {OpenMode::kRead}, FileKind::kDirectory, false},
      {dir.path().string(), {OpenMode::kRead, Wanted::kDirectory}, std::nullopt, false},
      {(dir / "file").string(), {OpenMode::kRead, Wanted::kDirectory}, std::nullopt, true},
      {(dir / "dangling").string(),
       {OpenMode::kReadCreate, Wanted::kRegular, Links::kRefuse},
       std::nullopt,
       true},
      {(dir / "dangling").string(), {OpenMode::kCreateNew}, std::nullopt, true},
      {(dir / "file").string(), {OpenMode::kCreateNew}, std::nullopt, true},
      {(dir / "file").string(), {OpenMode::kAppend}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const Opened opened = Open(c.path, c.request);
    // Nobody opens the FIFO's other end, so an open that waited for a peer would hang here.
    EXPECT_LT(Clock::now() - start, 1s) << c.path;
    EXPECT_EQ(opened.error.refused, c.refused) << c.path;
    EXPECT_EQ(opened.error.number != 0, c.fails) << c.path;
    EXPECT_EQ(opened.file.valid(), opened.error.ok()) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "absent")) << "a symlink's target was made";
  EXPECT_EQ(ReasonText({0, FileKind::kFifo}), "a named pipe, not a regular file");
}

// The lock is another open file's: a second open conflicts as another process would.
File LockedElsewhere(const std::string& path) {
  // The holder is returned with its descriptor still open, because a flock lasts as long as the
  // open file it was taken on. The check below is an EXPECT since ASSERT macros need a function
  // returning void.
  File holder(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(::flock(static_cast<int>(holder.native()), LOCK_EX), 0);
  return holder;
}

TEST(LockWithin, WaitsUntilTheHolderLetsGoOrTheDeadline) {
  test::TempDir dir;
  const std::string path = (dir / "box").string();
  File holder = LockedElsewhere(path);
  const Opened mine = Open(path, {OpenMode::kReadAppend});
  ASSERT_TRUE(mine.error.ok());
  EXPECT_EQ(TryLock(mine.file).state, LockState::kTaken);
  auto start = Clock::now();
  EXPECT_EQ(LockWithin(mine.file, Deadline::After(300ms)).state, LockState::kTaken);
  const auto waited = Clock::now() - start;
  // Both bounds matter: below 300 ms the wait gave up early, and at 1 s or more it overran its
  // deadline.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 1s);
  // Let go meanwhile: taken at once, not at the next step of a sleep loop.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    // Letting go of the holder's file is what frees the lock. The lambda has the holder by
    // reference, so the main thread leaves it alone until the join.
    holder.Reset();
  });
  start = Clock::now();
  const Locked got = LockWithin(mine.file, Deadline::After(10s));
  const auto took = Clock::now() - start;
  // Joined before any check, and no ASSERT stands between the thread's start and here: an early
  // return would destroy a joinable thread, which terminates the program.
  release.join();
  EXPECT_EQ(got.state, LockState::kHeld);
  EXPECT_LT(took, 1s);
}

// A command past its limit is ended with everything it started, which may hold its output.
TEST(StartCommand, TheTimeLimitEndsTheWholeGroup) {
  test::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  // The shell puts the sleep in the background, writes its pid to the file and then waits, so the
  // shell itself is still running when the limit comes.
  Started child =
      StartCommand("sleep 30 & echo $! > " + pid_file + "; wait", {.output_pipe = true});
  ASSERT_EQ(child.error, 0);
  const auto start = Clock::now();
  EXPECT_EQ(WaitWithin(child.process, Deadline::After(300ms)).how, Ending::kTimedOut);
  EXPECT_GE(Clock::now() - start, 300ms);
  // The 300 ms already waited give the shell time to write the pid; stol throws if the file is
  // still empty.
  const pid_t sleeper = static_cast<pid_t>(std::stol(test::ReadFile(pid_file)));
  EndProcessGroup(child.process);
  EXPECT_FALSE(child.process.running());
  // The sleep is the shell's child, not this process's, so it is followed by pid. Gone within 1 s,
  // it cannot have run out its own 30 s.
  EXPECT_TRUE(test::EndsWithin(sleeper, 1s));
  Started quick = StartCommand("exit 3", {});
  const ProcessEnd end = WaitWithin(quick.process, Deadline::After(10s));
  EXPECT_EQ(end.how, Ending::kExited);
  EXPECT_EQ(end.code, 3);
}

TEST(ForbidCoreDumps, LeavesNoCoreLimitAndNoDumpableProcess) {
  // The statement runs in a child process, so the lowered limits don't stick to the test runner.
  // The child reports through its exit code: 0 when the soft limit, the hard limit and the
  // dumpable flag are all 0.
  EXPECT_EXIT(
      {
        ForbidCoreDumps();
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        std::_Exit(core.rlim_cur == 0 && core.rlim_max == 0 && ::prctl(PR_GET_DUMPABLE) == 0 ? 0
                                                                                             : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbel::sys
