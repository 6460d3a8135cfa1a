// The help screen as a user sees it: the program in an 80x25 pty, judged by libvterm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/help_screen.h"
#include "support/pty_screen.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

std::string Padded(std::string line) {
  line.resize(80, ' ');
  return line;
}

std::string TrimmedRight(std::string line) {
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// The last "ESC [ ... m" in `bytes`, or empty when there is none.
std::string LastSgr(const std::string& bytes) {
  for (std::size_t at = bytes.rfind("\x1b["); at != std::string::npos;
       at = at == 0 ? std::string::npos : bytes.rfind("\x1b[", at - 1)) {
    const std::size_t end = bytes.find_first_not_of("0123456789;", at + 2);
    if (end != std::string::npos && bytes[end] == 'm') return bytes.substr(at, end - at + 1);
  }
  return "";
}

TEST(HelpScreen, NineLinesOnAClearedScreenThenAttributesReset) {
  TempDir scratch;  // no configuration file: the help screen must not need one
  PtyOptions options;
  options.working_directory = scratch.path().string();
  const PtyRun run = RunInPty(NIMBEL_BINARY, {"?"}, options);
  if (!run.started) GTEST_SKIP() << "cannot run in a pseudo-terminal: " << run.error;
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 1);

  const std::vector<std::string>& lines = kHelpScreenLines;
  const Screen& screen = run.screen;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(screen.RowText(static_cast<int>(i) + 1), Padded(lines[i])) << "row " << i + 1;
  }
  const std::string row9 = TrimmedRight(screen.RowText(9));
  EXPECT_TRUE(row9.ends_with("nimbel.doc")) << row9;
  EXPECT_EQ(screen.RowText(10), Padded(""));
  EXPECT_EQ(screen.cursor_row, 10);
  EXPECT_EQ(screen.cursor_column, 1);

  const std::size_t cleared = run.output.find("\x1b[2J");
  ASSERT_NE(cleared, std::string::npos) << "the screen was not cleared";
  EXPECT_LT(cleared, run.output.find("Nimbel v 1.0"));
  EXPECT_EQ(LastSgr(run.output), "\x1b[0m");
  EXPECT_TRUE(screen.pen.IsDefault());
}

}  // namespace
}  // namespace nimbel::test
