// The built program as a process: the help test, the configuration stops, and exit codes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace nimbel {
namespace {

using Args = std::vector<std::string>;

// With standard output on a pipe the console writes plain characters and CR LF only.
const std::string kHelp =
    "         Nimbel v 1.0\r\n"
    "         ------------\r\n"
    " Written by: Tamsworth\r\n"
    "\r\n"
    "?   - This screen \r\n"
    "\r\n"
    "There are no other command lines. :)  Read the nimbel.doc\r\n"
    "file for help.  Or see my web page at: \r\n" NIMBEL_DOC_PATH "\r\n";

// The two BEL bytes come before the CR LF. The tests compare the whole output, so a missing beep
// or a bare LF fails them.
const std::string kMissingFile =
    "Oops!  NIMBEL.CFG does not seem to exist in the current directory!\a\a\r\n";

// Gives the complete expected output, not a fragment: a second complaint after the first undefined
// value would break the equality.
std::string NotDefined(const std::string& reason) {
  return "Oops!  \"" + reason + "\" was not defined, please check NIMBEL.CFG!\a\a\r\n";
}

// gtest builds a new fixture for each test, so each starts in a fresh scratch directory. The
// program runs with that directory as its current one and finds just the configuration the test
// put there.
class Program : public testing::Test {
 protected:
  test::ProcessResult Run(const Args& args, test::Stdin in = test::Stdin::kNull) {
    return test::RunProcess(NIMBEL_BINARY, args, {dir_.path(), in, std::chrono::seconds(20)});
  }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
  // calling test still runs on.
  void WriteConfig(const char* name, const std::string& bytes) {
    ASSERT_TRUE(test::WriteFile(dir_ / name, bytes));
  }
  test::TempDir dir_;
};

// The mark counts anywhere in the first argument ("a?b"), and later arguments change nothing. No
// configuration exists here, so getting the help instead of kMissingFile shows that the argument
// is looked at first.
TEST_F(Program, QuestionMarkInTheFirstArgumentShowsHelpAndExits1) {
  for (const Args& args : {Args{"?"}, Args{"/?"}, Args{"-?"}, Args{"a?b", "x"}, Args{"?", "-h"}}) {
    SCOPED_TRACE(args.front());
    const test::ProcessResult result = Run(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, kHelp);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Program, HelpNeverReadsTheConfiguration) {
  // A directory in the file's place would be a read error if the file were read.
  std::filesystem::create_directory(dir_ / "nimbel.cfg");
  // Had the file been read, the status would be 100 with a message on standard error, as in
  // AReadFailureIsARuntimeError.
  const test::ProcessResult result = Run({"/?"}, test::Stdin::kClosed);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, kHelp);
  EXPECT_EQ(result.err, "");
}

// The scratch directory is empty, so the missing-file message is the sign that the job was
// started. In {"x", "?"} the mark comes too late to count.
TEST_F(Program, WithoutQuestionMarkInTheFirstArgumentRunsTheJob) {
  for (const Args& args :
       {Args{}, Args{"-h"}, Args{"help"}, Args{"/h"}, Args{""}, Args{"x", "?"}}) {
    // front() on an empty vector is undefined, and the first case has no arguments.
    SCOPED_TRACE(args.empty() ? "no argument" : args.front());
    const test::ProcessResult result = Run(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, kMissingFile);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Program, ReportsTheFirstUndefinedValueAndExits0) {
  // Values are checked in the order server, logon, password, file: the third case lacks both logon
  // and password, and only the logon is named. Comment lines and unknown words define nothing, and
  // a bare LF ends a line too. Byte 0x1A ends the file, so the "thefile f" after it is not seen. A
  // later "thefile" without a value undoes the earlier one.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Please define your POP3 server"},
      {"; popserver h\r\n# logon u\r\nsome words\r\n\r\n", "Please define your POP3 server"},
      {"popserver h\r\nthefile f\r\n", "Please define your logon name"},
      {"popserver h\nlogon u\nthefile f\n", "Please define your password"},
      {"popserver h\r\nlogon u\r\npassword p\r\n\x1athefile f\r\n", "Please define the filename"},
      {"popserver h\r\nlogon u\r\npassword p\r\nthefile f\r\nthefile\r\n",
       "Please define the filename"},
  };
  for (const auto& [file, reason] : cases) {
    SCOPED_TRACE(reason);
    WriteConfig("nimbel.cfg", file);
    const test::ProcessResult result = Run({});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, NotDefined(reason));
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Program, StopsOnAPortOutsideTheRangeBeforeAnyNetworkWork) {
  // All four required values are present, so only the port can stop this run.
  WriteConfig("nimbel.cfg",
              "popserver 127.0.0.1\r\nlogon u\r\npassword p\r\nthefile mail.box\r\nport 70000\r\n");
  const test::ProcessResult result = Run({});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(
      result.out,
      "Oops!  \"port 70000\" is not a port from 1 to 65535, please check NIMBEL.CFG!\a\a\r\n");
  EXPECT_EQ(result.err, "");
  // The mailbox was not even created, so the stop came before any delivery.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mail.box"));
}

TEST_F(Program, ReadsTheCapitalNameWhenTheLowerCaseOneIsMissing) {
  WriteConfig("NIMBEL.CFG", "popserver h\r\n");
  // Where letter case is ignored both names are one file, and "only the capital one exists" cannot
  // be set up.
  if (std::filesystem::exists(dir_ / "nimbel.cfg")) {
    GTEST_SKIP() << "the scratch directory's file system ignores letter case in names";
  }
  // The complaint is about the logon, not the server, so "popserver h" was read from the capital
  // name.
  EXPECT_EQ(Run({}).out, NotDefined("Please define your logon name"));
  // With both present, the lower-case name is the one read.
  WriteConfig("nimbel.cfg", "");
  // The empty lower-case file leaves the server undefined; the capital file would have led to the
  // logon message again.
  EXPECT_EQ(Run({}).out, NotDefined("Please define your POP3 server"));
}

TEST_F(Program, AReadFailureIsARuntimeError) {
  // A directory can be opened for reading, but reading from it fails with EISDIR, which reaches
  // the failure path without depending on permissions.
  std::filesystem::create_directory(dir_ / "nimbel.cfg");
  const test::ProcessResult result = Run({});
  EXPECT_EQ(result.exit_code, 100);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Runtime error 100 at reading nimbel.cfg: Is a directory\n");
}

// What could block or never end is refused at once, before any network work.
TEST_F(Program, RefusesAConfigurationThatIsNoRegularFileOrTooLarge) {
  const std::string not_regular =
      "Oops!  NIMBEL.CFG is not a regular file, please check NIMBEL.CFG!\a\a\r\n";
  const std::string too_large =
      "Oops!  NIMBEL.CFG is larger than 1 MiB, please check NIMBEL.CFG!\a\a\r\n";
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 2 << 20 is 2097152 bytes, twice the limit. The valid first line shows that size alone causes
  // the refusal.
  const std::string big = "popserver h\r\n" + std::string(2 << 20, ';');
  ASSERT_TRUE(test::WriteFile(dir_ / "big", big));
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {fifo, not_regular}, {"/dev/zero", not_regular}, {dir_ / "big", too_large}};
  for (const auto& [target, message] : cases) {
    SCOPED_TRACE(target.string());
    // create_symlink fails if the name exists, so the link of the previous pass goes first. remove
    // deletes the link, not its target, and does not mind a missing name on the first pass.
    std::filesystem::remove(dir_ / "nimbel.cfg");
    std::filesystem::create_symlink(target, dir_ / "nimbel.cfg");
    const auto start = std::chrono::steady_clock::now();
    const test::ProcessResult result = Run({});
    // Opening a named pipe with no writer would block, and /dev/zero never ends; a quick finish
    // rules out both.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, message);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Program, AConsoleThatWentAwayIsAReportedWriteFailure) {
  // The reader of the pipe has gone before the program writes; killed by SIGPIPE, the
  // program's status would read 141.
  const test::ProcessResult result = test::RunProcess(
      "/bin/sh", {"-c", "{ sleep 0.3; \"$0\" '?'; echo \"exit $?\" >&2; } | :", NIMBEL_BINARY},
      {dir_.path(), test::Stdin::kNull, std::chrono::seconds(20)});
  // This is the status of ":", the last command of the pipeline. The program's own status is the
  // "exit 101" that the shell prints on standard error.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.err.starts_with("Runtime error 101 at ")) << result.err;
  EXPECT_TRUE(result.err.ends_with(": Broken pipe\nexit 101\n")) << result.err;
}

// Two of the run's files that are one would lose mail (the state renamed over the mailbox, the
// log appended to it): refused before any network work, naming both keys.
TEST_F(Program, RefusesTwoKeysThatNameTheSameFile) {
  const std::string base = "popserver 127.0.0.1\r\nport 1\r\nlogon u\r\npassword p\r\n";
  ASSERT_TRUE(test::WriteFile(dir_ / "mail.txt", "old"));
  std::filesystem::create_symlink("mail.txt", dir_ / "link");
  // The callers pass the quotes themselves, because "the lock file of" stands outside them.
  const auto same = [](const std::string& a, const std::string& b) {
    return "Oops!  " + a + " and " + b + " name the same file, please check NIMBEL.CFG!\a\a\r\n";
  };
  // The first case sets no uidfile, so its default name is what collides. The directory "sub" does
  // not exist, yet "sub/../mail.txt" must still match; "link" matches through its symlink. "x" and
  // "./x" match although neither file exists.
  const std::pair<std::string, std::string> cases[] = {
      {"thefile nimbel.uid\r\nonlynew yes\r\n", same("\"uidfile\"", "\"thefile\"")},
      {"thefile mail.txt\r\nonlynew yes\r\nuidfile sub/../mail.txt\r\n",
       same("\"uidfile\"", "\"thefile\"")},
      {"thefile mail.txt\r\nlogfile ./link\r\n", same("\"logfile\"", "\"thefile\"")},
      {"thefile mail.txt\r\nsemaphore mail.txt.lock\r\n",
       same("\"semaphore\"", "the lock file of \"thefile\"")},
      {"thefile box\r\ndelivery command cat\r\nlogfile x\r\nsemaphore ./x\r\n",
       same("\"semaphore\"", "\"logfile\"")},
  };
  for (const auto& [lines, message] : cases) {
    SCOPED_TRACE(lines);
    WriteConfig("nimbel.cfg", base + lines);
    const test::ProcessResult result = Run({});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, message);
    EXPECT_EQ(test::ReadFile(dir_ / "mail.txt"), "old");
  }
  // Without onlynew the state file is not written; a command or a mail server does not write
  // thefile.
  for (const char* lines :
       {"thefile nimbel.uid\r\n", "thefile x\r\ndelivery command cat\r\nlogfile x\r\n",
        "thefile x\r\ndelivery lmtp /nonexistent\r\ndeliverto a\r\nlogfile x\r\n"}) {
    WriteConfig("nimbel.cfg", base + lines);
    // These runs go on past the check and may end in some other failure, so only the absence of
    // this message is tested.
    EXPECT_EQ(Run({}).out.find("name the same file"), std::string::npos) << lines;
  }
}

}  // namespace
}  // namespace nimbel
