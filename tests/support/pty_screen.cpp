// Pseudo-terminal runs and libvterm screens for end-to-end tests of what the user sees.
#include "support/pty_screen.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

// Runs a program on a pseudo-terminal, records the bytes it writes and replays them through
// libvterm to get the screen a user would see. RunInPty prepares arguments and environment, forks,
// and reads until the terminal is closed or the deadline passes; it then reaps the child and hands
// the output to RenderBytes. One deadline covers both reading and reaping. Rendering needs no
// process, so RenderBytes also works on bytes from elsewhere.
extern char** environ;

namespace nimbel::test {
namespace {

using Clock = std::chrono::steady_clock;

// ANSI colour bits are red-green-blue, the PC's blue-green-red; the swap is its own inverse.
constexpr int kPcOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int PcColour(const VTermColor& c, bool is_default) {
  // The default flag is tested first, so a default colour is never reported as a palette entry.
  if (is_default) return kDefaultColour;
  if (!VTERM_COLOR_IS_INDEXED(&c) || c.indexed.idx > 15) return kOtherColour;
  const int idx = c.indexed.idx;
  // Only the low three bits are swapped and brightness is added back: ANSI 1 (red) becomes 4, and
  // ANSI 9 (bright red) becomes 4 + 8 = 12.
  return idx < 8 ? kPcOf[idx] : kPcOf[idx - 8] + 8;
}

struct VTermDeleter {
  void operator()(VTerm* vt) const { vterm_free(vt); }
};

Pen ReadPen(const VTermState* state) {
  // One value is reused for every attribute, so each result must be read before the next call,
  // from the union member that fits its type: colour, boolean or number.
  VTermValue v{};
  Pen pen;
  vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v);
  pen.fg = PcColour(v.color, VTERM_COLOR_IS_DEFAULT_FG(&v.color));
  vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v);
  pen.bg = PcColour(v.color, VTERM_COLOR_IS_DEFAULT_BG(&v.color));
  vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &v);
  pen.blink = v.boolean != 0;
  vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &v);
  pen.bold = v.boolean != 0;
  vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &v);
  pen.reverse = v.boolean != 0;
  vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v);
  pen.underline = v.number != 0;
  return pen;
}

ScreenCell ReadCell(const VTermScreen* screen, int column, int row) {
  VTermScreenCell c{};
  // libvterm positions are row first and count from 0, unlike this function's argument order.
  vterm_screen_get_cell(screen, VTermPos{row, column}, &c);
  ScreenCell out;
  // A cell never written holds 0 and is shown as a space, so blank areas compare like typed
  // spaces.
  out.ch = c.chars[0] == 0 ? U' ' : static_cast<char32_t>(c.chars[0]);
  out.fg = PcColour(c.fg, VTERM_COLOR_IS_DEFAULT_FG(&c.fg));
  out.bg = PcColour(c.bg, VTERM_COLOR_IS_DEFAULT_BG(&c.bg));
  out.blink = c.attrs.blink != 0;
  return out;
}

// Everything the child needs is built before fork: after it only async-signal-safe calls.
struct ChildPlan {
  std::vector<std::string> strings;
  // These point into `strings`, as `envp` does into `env_strings`. Moving the plan keeps them
  // valid; a copy would still point into the original.
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
};

ChildPlan MakePlan(const std::string& path, const std::vector<std::string>& args) {
  ChildPlan plan;
  plan.strings.push_back(path);
  plan.strings.insert(plan.strings.end(), args.begin(), args.end());
  // Pointers are taken only after the last string is added, since growth of the vector can move
  // the characters of short strings.
  for (auto& s : plan.strings) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) {
    // The caller's TERM is replaced so that the program's output does not depend on the terminal
    // the tests run in. Comparing with the "=" leaves names such as TERMINFO alone.
    if (std::strncmp(*e, "TERM=", 5) != 0) plan.env_strings.emplace_back(*e);
  }
  plan.env_strings.emplace_back("TERM=xterm");
  for (auto& s : plan.env_strings) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  return plan;
}

[[noreturn]] void ChildFail(const char* what) {
  // Standard error is the pseudo-terminal here, so the text ends up in the run's output, beside
  // exit code 127.
  const ssize_t ignored = ::write(STDERR_FILENO, what, std::strlen(what));
  (void)ignored;
  ::_exit(127);
}

// Output processing off, so the bytes read are exactly the bytes the program wrote.
[[noreturn]] void RunChild(const ChildPlan& plan, const std::string& directory) {
  termios t{};
  if (::tcgetattr(STDOUT_FILENO, &t) == 0) {
    // With OPOST on, the terminal could turn each "\n" into "\r\n" before it is read.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(STDOUT_FILENO, TCSANOW, &t);
  }
  if (!directory.empty() && ::chdir(directory.c_str()) != 0) ChildFail("pty child: chdir\n");
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  ChildFail("pty child: execve\n");
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never negative, because poll would take that as no limit at all.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends the options' signal once the output holds its text.
void SignalWhenDue(pid_t pid, const PtyOptions& options, const std::string& out, bool& sent) {
  if (sent || options.signal == 0 || options.signal_after.empty()) return;
  // Searches all output so far, so a text split between two reads is still found.
  if (out.find(options.signal_after) == std::string::npos) return;
  ::kill(pid, options.signal);
  sent = true;
}

// Reads until the slave side is closed by every process; false when the deadline passed.
bool ReadAll(int master, pid_t pid, const PtyOptions& options, Clock::time_point deadline,
             std::string& out) {
  char buf[4096];
  bool signalled = false;
  for (;;) {
    // Checked before each wait, because a program that has printed the text may write nothing more
    // until the signal comes.
    SignalWhenDue(pid, options, out, signalled);
    pollfd p{master, POLLIN, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // The terminal stays open while any descendant holds it, so a program that has exited can
    // still lead to a timeout here.
    if (ready == 0) return false;
    if (ready < 0) return true;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return true;  // EIO: the last holder of the slave side has closed it
    }
  }
}

// Waits for the child until the deadline, then kills it; fills in how it ended.
void Reap(pid_t pid, Clock::time_point deadline, PtyRun& run) {
  int status = 0;
  pid_t got = 0;
  // waitpid runs before the clock is looked at, so a child that has already ended is reaped
  // normally even when the deadline is past.
  while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (got == 0) {
    run.timed_out = true;
    ::kill(pid, SIGKILL);
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  // Without a reaped child `status` means nothing, so the result fields keep their initial values.
  if (got != pid) return;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
}

}  // namespace

bool Pen::IsDefault() const {
  return fg == kDefaultColour && bg == kDefaultColour && !blink && !bold && !reverse && !underline;
}

const ScreenCell& Screen::cell(int column, int row) const {
  // Cells are stored row by row and both arguments count from 1: column 3 of row 2 on 80 columns
  // is index 82. Neither argument is checked, so both must lie on the screen.
  return cells[static_cast<std::size_t>((row - 1) * columns + (column - 1))];
}

std::string Screen::RowText(int row) const {
  std::string text;
  for (int column = 1; column <= columns; ++column) {
    const char32_t ch = cell(column, row).ch;
    // One byte per cell keeps column n at index n - 1, which ExpectScreenTexts relies on; a
    // character that does not fit becomes "?".
    text += ch < 256 ? static_cast<char>(ch) : '?';
  }
  return text;
}

Screen RenderBytes(std::string_view bytes, int columns, int rows) {
  std::unique_ptr<VTerm, VTermDeleter> vt(vterm_new(rows, columns));
  // With UTF-8 off, bytes above 127 are not joined into multibyte characters.
  vterm_set_utf8(vt.get(), 0);
  VTermScreen* screen = vterm_obtain_screen(vt.get());
  // Without a separate alternate screen, a program that switches to it still draws on the one
  // screen read below.
  vterm_screen_enable_altscreen(screen, 0);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt.get(), bytes.data(), bytes.size());
  Screen out{columns, rows, {}, 1, 1, {}};
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      // Filled row by row, the order Screen::cell computes its index from.
      out.cells.push_back(ReadCell(screen, column, row));
    }
  }
  const VTermState* state = vterm_obtain_state(vt.get());
  VTermPos pos{};
  vterm_state_get_cursorpos(state, &pos);
  out.cursor_column = pos.col + 1;
  out.cursor_row = pos.row + 1;
  // This is the pen left after the last byte, the one further text would be drawn with; it shows
  // whether the program restored the default colours.
  out.pen = ReadPen(state);
  return out;
}

PtyRun RunInPty(const std::string& path, const std::vector<std::string>& args,
                const PtyOptions& options) {
  PtyRun run;
  const ChildPlan plan = MakePlan(path, args);
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(options.columns);
  ws.ws_row = static_cast<unsigned short>(options.rows);
  int master = -1;
  const Clock::time_point deadline = Clock::now() + options.deadline;
  // The size is passed at the fork so that the program finds it set from its very first query.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    run.error = std::string("forkpty failed: ") + std::strerror(errno);
    return run;
  }
  if (pid == 0) RunChild(plan, options.working_directory);
  run.started = true;
  if (!ReadAll(master, pid, options, deadline, run.output)) run.timed_out = true;
  // Closing the master first would hang the child up (SIGHUP) before it is reaped or killed.
  Reap(pid, run.timed_out ? Clock::now() : deadline, run);
  ::close(master);
  run.screen = RenderBytes(run.output, options.columns, options.rows);
  return run;
}

}  // namespace nimbel::test
