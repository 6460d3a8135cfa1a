// The state file: what is trusted, what is refused, and a replacement that never leaves half a
// file behind.
#include "state/uid_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/id_lists.h"
#include "support/temp_dir.h"

namespace nimbel::state {
namespace {

// The user name holds a space on purpose: in the header it is the last field and runs to the end
// of the line.
const Account kAccount{"pop.example.net", 110, "sysop smith"};
// Must agree with kAccount field by field, or the tests would read the file as another account's.
constexpr char kHeader[] = "nimbel-uid 1 pop.example.net 110 sysop smith\n";

TEST(UidState, TrustsOnlyThisAccountsIds) {
  // The ids come unsorted and "b" comes twice; it must be listed once.
  const UidState mine = ParseUidState(std::string(kHeader) + "b\nz9\na\nb\n", kAccount);
  EXPECT_EQ(mine.problem, StateProblem::kNone) << mine.reason;
  EXPECT_EQ(mine.found, StateFound::kIds);
  EXPECT_EQ(Listed(mine.seen), (std::vector<std::string>{"a", "b", "z9"}));
  EXPECT_TRUE(FindId(mine.seen, "z9"));
  // "z" is only the beginning of "z9"; a lookup has to match the whole id.
  EXPECT_FALSE(FindId(mine.seen, "z"));
  // Host names are case-free; the port and the user name are not.
  EXPECT_EQ(ParseUidState("nimbel-uid 1 POP.Example.NET 110 sysop smith\na\n", kAccount).found,
            StateFound::kIds);
  // Each header differs from kAccount in one thing: the port, the case of the user name, a user
  // name cut at its space, the host.
  for (const char* header : {"nimbel-uid 1 pop.example.net 995 sysop smith\n",
                             "nimbel-uid 1 pop.example.net 110 Sysop smith\n",
                             "nimbel-uid 1 pop.example.net 110 sysop\n",
                             "nimbel-uid 1 other.example.net 110 sysop smith\n"}) {
    SCOPED_TRACE(header);
    const UidState other = ParseUidState(std::string(header) + "a\n", kAccount);
    // Another account's file is well formed, so it is no problem, but none of its ids may count as
    // seen here.
    EXPECT_EQ(other.problem, StateProblem::kNone);
    EXPECT_EQ(other.found, StateFound::kOtherAccount);
    EXPECT_TRUE(other.seen.starts.empty());
  }
}

TEST(UidState, RefusesWhatIsNoStateFile) {
  struct Case {
    std::string bytes;
    const char* reason;
  };
  const std::string long_line = std::string(kHeader) + std::string(2000, 'x') + "\n";
  const std::vector<Case> cases = {
      {"", "It is empty."},
      {"a\nb\n", "Its first line does not name the format \"nimbel-uid 1\"."},
      {"nimbel-uid 2 pop.example.net 110 sysop smith\na\n", "does not name the format"},
      {std::string(kHeader) + "a\nb c\n", "Line 3 is not a message id."},
      {std::string(kHeader) + "a\n\n", "Line 3 is not a message id."},
      {std::string(kHeader) + "a\x01\n", "Line 2 is not a message id."},
      {std::string(kHeader) + std::string(71, 'x') + "\n", "Line 2 is not a message id."},
      {long_line, "Line 2 is too long."},
      {std::string(kHeader) + "a\nb", "the file was cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const UidState state = ParseUidState(c.bytes, kAccount);
    EXPECT_EQ(state.problem, StateProblem::kContent);
    // Compared as a part of the reason, so a case may quote just the words that matter.
    EXPECT_NE(state.reason.find(c.reason), std::string::npos) << state.reason;
  }
  // 70 characters is the longest id there is.
  EXPECT_EQ(ParseUidState(std::string(kHeader) + std::string(70, '~') + "\n", kAccount).problem,
            StateProblem::kNone);
}

TEST(UidStateFile, WritesAPrivateFileThatReadsBack) {
  test::TempDir dir;
  const std::string path = (dir / "nimbel.uid").string();
  // A missing file is the normal first run, told apart from an empty one, which is refused.
  EXPECT_EQ(ReadUidState(path, kAccount).found, StateFound::kNone);
  // The old file is made readable for everyone first, to show that its mode is not carried over to
  // the new one.
  ASSERT_TRUE(test::WriteFile(path, "old\n"));
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteUidState(path, kAccount, Ids({"2", "1"})).ok());
  // The file keeps the order in which the ids were given, here "2" before "1".
  EXPECT_EQ(test::ReadFile(path), std::string(kHeader) + "2\n1\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The text is first written under the ".new" name; once the write has succeeded nothing may be
  // left there.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  const UidState back = ReadUidState(path, kAccount);
  EXPECT_EQ(back.found, StateFound::kIds);
  EXPECT_EQ(Listed(back.seen), (std::vector<std::string>{"1", "2"}));
}

TEST(UidStateFile, ReadsTensOfThousandsOfIdsAcrossChunks) {
  test::TempDir dir;
  const std::string path = (dir / "nimbel.uid").string();
  IdList ids;
  // 7919 shares no factor with 50000, so the remainders visit each number from 0 to 49999 once, in
  // scattered order: 0, 7919, 15838 and so on. The largest product, about 396 million, still fits
  // an int.
  for (int i = 0; i < 50000; ++i) AddId(ids, "id-" + std::to_string(i * 7919 % 50000) + "-x");
  ASSERT_TRUE(WriteUidState(path, kAccount, ids).ok());
  const UidState back = ReadUidState(path, kAccount);
  ASSERT_EQ(back.problem, StateProblem::kNone) << back.reason;
  // A line split wrongly between two reads would change this count or fail as a bad id.
  EXPECT_EQ(back.seen.starts.size(), 50000u);
  EXPECT_TRUE(FindId(back.seen, "id-49999-x"));
}

TEST(UidStateFile, ADirectoryIsRefusedAndAFailedWriteKeepsTheOldFile) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "nimbel.uid");
  const UidState state = ReadUidState((dir / "nimbel.uid").string(), kAccount);
  EXPECT_EQ(state.problem, StateProblem::kContent);
  EXPECT_EQ(state.reason, "It is not a plain file.");

  // The new file cannot be made (a directory stands in its place): the old one stays whole.
  const std::string path = (dir / "state").string();
  const std::string old = std::string(kHeader) + "a\n";
  ASSERT_TRUE(test::WriteFile(path, old));
  // A directory at the temporary name makes the write fail before the old file is touched.
  std::filesystem::create_directory(path + ".new");
  const StateWrite written = WriteUidState(path, kAccount, Ids({"a", "b"}));
  EXPECT_FALSE(written.ok());
  // The place names the temporary file, since that is where the write failed, not the state file.
  EXPECT_EQ(written.place, "writing " + path + ".new");
  EXPECT_EQ(test::ReadFile(path), old);
}

// Whatever stands at the ".new" name is replaced, never written through: a symlink's target
// stays as it was, and a named pipe cannot hold the run.
TEST(UidStateFile, ANewFileIsMadeAfreshOverASymlinkOrANamedPipe) {
  for (const bool fifo : {false, true}) {
    test::TempDir dir;
    const std::string path = (dir / "state").string();
    ASSERT_TRUE(test::WriteFile(dir / "victim", "keep"));
    if (fifo) {
      // Opening a pipe for writing blocks until someone reads from it, so a write to this name
      // would hang the test.
      ASSERT_EQ(::mkfifo((path + ".new").c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(dir / "victim", path + ".new");
    }
    ASSERT_TRUE(WriteUidState(path, kAccount, Ids({"a"})).ok()) << fifo;
    EXPECT_EQ(test::ReadFile(path), std::string(kHeader) + "a\n");
    // Matters in the symlink round, where writing through the link would have replaced "keep".
    EXPECT_EQ(test::ReadFile(dir / "victim"), "keep");
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  }
}

}  // namespace
}  // namespace nimbel::state
