// The run lock on THEFILE.lock: held, refused to a second taker, released, or skipped.
#include "app/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace nimbel::app {
namespace {

TEST(TakeRunLock, HeldUntilReleasedAndRefusedToASecondTakerMeanwhile) {
  test::TempDir dir;
  const std::string mailbox = (dir / "mail.txt").string();
  RunLock first = TakeRunLock(mailbox);
  ASSERT_EQ(first.state, LockState::kHeld);
  // Every open of the file is a lock of its own: a second run's open conflicts just as well.
  EXPECT_EQ(TakeRunLock(mailbox).state, LockState::kTaken);
  EXPECT_NE(::fcntl(static_cast<int>(first.file.native()), F_GETFD) & FD_CLOEXEC, 0)
      << "a child must not inherit it";
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mail.txt.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "mail.txt")) << "the mailbox is not the lock";
  first.file.Reset();
  EXPECT_EQ(TakeRunLock(mailbox).state, LockState::kHeld);
}

TEST(TakeRunLock, SkippedWhenTheLockFileCannotBeMade) {
  test::TempDir dir;
  // The run goes on and meets the mailbox's own failure, as it did before there was a lock.
  EXPECT_EQ(TakeRunLock((dir / "missing" / "mail.txt").string()).state, LockState::kSkipped);
}

// A symlink in the lock's place is never followed: a dangling one would have its target made.
TEST(TakeRunLock, NeverFollowsASymlinkNorWaitsOnANamedPipe) {
  test::TempDir dir;
  std::filesystem::create_symlink(dir / "target", dir / "a.txt.lock");
  ASSERT_EQ(::mkfifo((dir / "b.txt.lock").c_str(), 0600), 0);
  EXPECT_EQ(TakeRunLock((dir / "a.txt").string()).state, LockState::kSkipped);
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  EXPECT_EQ(TakeRunLock((dir / "b.txt").string()).state, LockState::kSkipped);
}

}  // namespace
}  // namespace nimbel::app
