// The mailbox writer's results: every failure comes back as a status that names the step and
// the error, and the runtime error report made from it.
#include "delivery/mailbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace nimbel::delivery {
namespace {

void ExpectStatus(MailboxStatus status, MailboxStep step, int err) {
  EXPECT_EQ(status.failed, step);
  EXPECT_EQ(status.err, err);
}

TEST(Mailbox, WritesLinesPiecesAndLargePiecesInOrder) {
  test::TempDir dir;
  Mailbox mailbox;
  ASSERT_TRUE(CreateMailbox(mailbox, (dir / "mail.txt").string()).ok());
  const std::string large(kMailboxBlock / 4, 'L');
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "line " + std::to_string(i);
    ASSERT_TRUE(AppendLine(mailbox, line, LineEnd::kCrLf).ok());
    want += line + "\r\n";
    if (i % 1000 == 7) {
      ASSERT_TRUE(AppendLine(mailbox, large, LineEnd::kNone).ok());
      want += large;
    }
  }
  ASSERT_TRUE(SyncMailbox(mailbox).ok());
  ASSERT_TRUE(CloseMailbox(mailbox).ok());
  EXPECT_TRUE(test::ReadFile(dir / "mail.txt") == want);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mail.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Mailbox, CreatingInAMissingDirectoryIsPathNotFound) {
  test::TempDir dir;
  Mailbox mailbox;
  const std::string path = (dir / "none" / "mail.txt").string();
  ExpectStatus(CreateMailbox(mailbox, path), MailboxStep::kCreating, ENOENT);
  const runtime::Failure failure = MailboxFailure(mailbox);
  EXPECT_EQ(failure.code, runtime::kPathNotFound);
  EXPECT_EQ(failure.place, "creating " + path);
  EXPECT_EQ(failure.reason, "No such file or directory");
}

// A named pipe would block the run (at the open or a write), a device would swallow the mail:
// both are refused at once, with a report that says what the name is.
TEST(Mailbox, ANamedPipeOrADeviceIsRefused) {
  test::TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {{fifo, "a named pipe, not a regular file"},
               {"/dev/null", "a device, not a regular file"}};
  for (const auto& c : cases) {
    Mailbox mailbox;
    EXPECT_EQ(CreateMailbox(mailbox, c.path).failed, MailboxStep::kCreating) << c.path;
    const runtime::Failure failure = MailboxFailure(mailbox);
    EXPECT_EQ(failure.code, runtime::kAccessDenied) << c.path;
    EXPECT_EQ(failure.place, "creating " + c.path);
    EXPECT_EQ(failure.reason, c.reason);
  }
}

// A mailbox on a device that is not a regular file (opened here past CreateMailbox, which
// refuses it): its files open as the disk's would, and fail as a full or odd disk would.
Mailbox OnDevice(const std::string& path) {
  Mailbox mailbox;
  mailbox.path = path;
  mailbox.file = sys::File(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(mailbox.file.valid()) << path;
  return mailbox;
}

// A full disk fails the write; every later call leaves the file alone and repeats the status.
TEST(Mailbox, AFullDiskFailsTheWriteForGood) {
  Mailbox mailbox = OnDevice("/dev/full");
  ASSERT_TRUE(AppendLine(mailbox, "a", LineEnd::kCrLf).ok()) << "gathered, not yet written";
  ExpectStatus(FlushMailbox(mailbox), MailboxStep::kWriting, ENOSPC);
  ExpectStatus(AppendLine(mailbox, std::string(kMailboxBlock, 'x'), LineEnd::kNone),
               MailboxStep::kWriting, ENOSPC);
  ExpectStatus(SyncMailbox(mailbox), MailboxStep::kWriting, ENOSPC);
  ExpectStatus(CloseMailbox(mailbox), MailboxStep::kWriting, ENOSPC);
  const runtime::Failure failure = MailboxFailure(mailbox);
  EXPECT_EQ(failure.code, runtime::kShortWrite);
  EXPECT_EQ(failure.place, "writing /dev/full");
  EXPECT_EQ(failure.reason, "No space left on device");
}

// Ends the process with 0 when a 1000-byte file size limit cuts a block short, and the
// write past it fails with EFBIG, a write failure for the report.
[[noreturn]] void WriteBeyondTheSizeLimit(const std::string& path) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{1000, 1000};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  Mailbox mailbox;
  if (!CreateMailbox(mailbox, path).ok()) std::_Exit(2);
  const MailboxStatus status = AppendLine(mailbox, std::string(kMailboxBlock, 'x'), LineEnd::kCrLf);
  const bool efbig = status.failed == MailboxStep::kWriting && status.err == EFBIG;
  const bool partial = std::filesystem::file_size(path) == 1000;
  std::_Exit(efbig && partial && MailboxFailure(mailbox).code == 101 ? 0 : 1);
}

TEST(Mailbox, AShortWriteThenTheLimitIsAWriteFailure) {
  test::TempDir dir;
  EXPECT_EXIT(WriteBeyondTheSizeLimit((dir / "mail.txt").string()), testing::ExitedWithCode(0), "");
}

TEST(Mailbox, AReaderThatWentAwayIsAWriteFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  Mailbox mailbox;
  mailbox.path = "mail.txt";
  mailbox.file = sys::File(fds[1]);
  ExpectStatus(AppendLine(mailbox, std::string(kMailboxBlock, 'x'), LineEnd::kNone),
               MailboxStep::kWriting, EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(MailboxFailure(mailbox).code, runtime::kShortWrite) << "EPIPE has no code of its own";
}

// fsync on a FIFO fails (EINVAL): the data did not reach stable storage, a write failure.
TEST(Mailbox, AFailedSyncIsAWriteFailure) {
  test::TempDir dir;
  const std::string path = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Mailbox mailbox = OnDevice(path);
  ASSERT_TRUE(AppendLine(mailbox, "a", LineEnd::kCrLf).ok());
  ExpectStatus(SyncMailbox(mailbox), MailboxStep::kSaving, EINVAL);
  const runtime::Failure failure = MailboxFailure(mailbox);
  EXPECT_EQ(failure.code, runtime::kShortWrite);
  EXPECT_EQ(failure.place, "saving " + path);
  EXPECT_EQ(failure.reason, "Invalid argument");
}

}  // namespace
}  // namespace nimbel::delivery
