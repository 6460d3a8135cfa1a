// The terminal and plain consoles' exact output, on socket pairs, ptys and libvterm.
#include "console/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "console/pipe.h"
#include "console/plain.h"
#include "runtime/runtime.h"
#include "support/fd.h"
#include "support/pty_screen.h"

namespace nimbel::console {
namespace {

using Action = std::function<void(Console&)>;

struct Pair {
  test::Fd writer, reader;
};

// A socket pair rather than a pipe, because Drain uses recv, which works on sockets only. The
// function returns a value, so it can use EXPECT but not ASSERT: after a failure the test goes on
// with descriptors of -1.
Pair MakeSocketPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0) << std::strerror(errno);
  return {test::Fd(fds[0]), test::Fd(fds[1])};
}

// All bytes already sent: after a flush nothing may still be on its way.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  // MSG_DONTWAIT makes recv return -1 once the socket is empty, and it returns 0 when the other
  // end is closed; either one ends the loop without blocking.
  while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The bytes one action writes, with the console on a socket pair (window size unknown).
template <typename C>
std::string BytesOf(const Action& action) {
  // The pair is declared before the console and so outlives it: a console still writes held output
  // when it ends, and needs its descriptor open then.
  Pair p = MakeSocketPair();
  C console(p.writer.get());
  action(console);
  console.Flush();
  return Drain(p.reader.get());
}

struct ByteCase {
  const char* what;
  Action action;
  std::string terminal;
  std::string plain;
};

TEST(Consoles, WriteExactBytes) {
  // MoveCursor takes column then row, the escape sequence row then column: (10, 5) gives "5;10".
  // Without a window size the limits are 80 by 25. Colours are renumbered: 12 is 8 + 4, bright
  // red, sent as 91; 20 is 16 + 4, blinking red, sent as 31;5; background 1, blue, is sent as 44.
  // The plain console passes text and line ends and drops the rest.
  const ByteCase cases[] = {
      {"clear", [](Console& c) { c.ClearScreen(); }, "\x1b[2J\x1b[H", ""},
      {"text", [](Console& c) { c.Write("a\x07\xb0z"); }, "a\x07\xb0z", "a\x07\xb0z"},
      {"empty text", [](Console& c) { c.Write(""); }, "", ""},
      {"line end", [](Console& c) { c.WriteLineEnd(); }, "\r\n", "\r\n"},
      {"move", [](Console& c) { c.MoveCursor(10, 5); }, "\x1b[5;10H", ""},
      {"move to the corner of 80x25", [](Console& c) { c.MoveCursor(80, 25); }, "\x1b[25;80H", ""},
      {"move past column 80", [](Console& c) { c.MoveCursor(81, 1); }, "", ""},
      {"move past row 25", [](Console& c) { c.MoveCursor(1, 26); }, "", ""},
      {"move to column 0", [](Console& c) { c.MoveCursor(0, 1); }, "", ""},
      {"foreground", [](Console& c) { c.SetForeground(12); }, "\x1b[91;25m", ""},
      {"blinking foreground", [](Console& c) { c.SetForeground(20); }, "\x1b[31;5m", ""},
      {"background", [](Console& c) { c.SetBackground(1); }, "\x1b[44m", ""},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BytesOf<TerminalConsole>(c.action), c.terminal);
    EXPECT_EQ(BytesOf<PlainConsole>(c.action), c.plain);
  }
}

// Reads from a pty master until `marker` arrives (bounded): pty data may arrive late.
std::string ReadUntil(int fd, char marker) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // poll waits in slices of 100 ms so that the deadline is looked at again. On a timeout the bytes
  // so far are returned, and the caller's comparison fails.
  while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct MoveCase {
  unsigned short columns, rows;
  int column, row;
  std::string expected;
};

TEST(TerminalConsole, MovesOnlyInsideTheWindow) {
  // The last column and row still count as inside. The 132x50 case moves to column 100, so the
  // real window size decides, not a fixed 80x25.
  const MoveCase cases[] = {
      {80, 25, 80, 25, "\x1b[25;80H"},    {80, 25, 81, 25, ""}, {80, 25, 80, 26, ""},
      {40, 10, 40, 10, "\x1b[10;40H"},    {40, 10, 41, 1, ""},  {40, 10, 1, 11, ""},
      {132, 50, 100, 40, "\x1b[40;100H"},
  };
  for (const MoveCase& c : cases) {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = c.columns;
    ws.ws_row = c.rows;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
      GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    }
    test::Fd m(master), s(slave);
    TerminalConsole console(s.get());
    console.MoveCursor(c.column, c.row);
    // A refused move writes nothing, so the marker is what tells ReadUntil that all output has
    // arrived.
    console.Write("#");
    console.Flush();
    EXPECT_EQ(ReadUntil(m.get(), '#'), c.expected + "#")
        << c.column << "," << c.row << " in " << c.columns << "x" << c.rows;
  }
}

// libvterm judges every colour value: foregrounds 16 and up blink, backgrounds wrap at 8.
TEST(TerminalConsole, ColoursAsATerminalShowsThem) {
  Pair p = MakeSocketPair();
  TerminalConsole console(p.writer.get());
  console.Write("d");
  for (int v = 0; v < 32; ++v) {
    console.SetForeground(v);
    console.SetBackground(v);
    console.Write("x");
  }
  // Pipe codes from 16 on set the background: 23 is background 7, then 20 is background 4, and the
  // last one holds for the "!".
  PipeWrite(console, "|12BAD |15username.|23|20!");
  console.Flush();
  const test::Screen screen = test::RenderBytes(Drain(p.reader.get()));
  // One "d", 32 "x" and 14 characters of text make 47 columns; the 48th, a blank, shows that no
  // pipe code leaked out as text.
  EXPECT_EQ(screen.RowText(1).substr(0, 48), "d" + std::string(32, 'x') + "BAD username.! ");
  EXPECT_EQ(screen.cell(1, 1).fg, test::kDefaultColour);  // nothing sent before a colour
  EXPECT_EQ(screen.cell(1, 1).bg, test::kDefaultColour);
  for (int v = 0; v < 32; ++v) {
    SCOPED_TRACE(v);
    // For example 20 shows foreground 4, background 4 and blinking.
    EXPECT_EQ(screen.cell(v + 2, 1).fg, v & 15);
    EXPECT_EQ(screen.cell(v + 2, 1).bg, v & 7);
    EXPECT_EQ(screen.cell(v + 2, 1).blink, v > 15);
  }
  EXPECT_EQ(screen.cell(34, 1).fg, 12);
  EXPECT_EQ(screen.cell(38, 1).fg, 15);
  // The last "x" was blinking (31), so each new foreground must also switch blinking off.
  EXPECT_FALSE(screen.cell(38, 1).blink);
  EXPECT_EQ(screen.cell(47, 1).bg, 4);
}

TEST(TerminalConsole, BlinkAndClearInTheCurrentColours) {
  Pair p = MakeSocketPair();
  TerminalConsole console(p.writer.get());
  console.Write("old");
  console.SetBackground(1);
  // Erasing fills the screen with the current background, so the colour must be set first; the far
  // corner, cell (80, 25), proves it below.
  console.ClearScreen();
  console.SetForeground(30);
  console.Write("b");
  console.Flush();
  const test::Screen screen = test::RenderBytes(Drain(p.reader.get()));
  EXPECT_EQ(screen.cell(1, 1).ch, U'b');
  // 30 is 16 + 14: colour 14, blinking. The "b" in column 1 shows that clearing also moved the
  // cursor home.
  EXPECT_EQ(screen.cell(1, 1).fg, 14);
  EXPECT_TRUE(screen.cell(1, 1).blink);
  EXPECT_EQ(screen.cell(3, 1).ch, U' ');
  EXPECT_EQ(screen.cell(80, 25).bg, 1);
  EXPECT_EQ(screen.cursor_column, 2);
}

TEST(Consoles, FailedWriteIsARuntimeError) {
  // The expected exit status comes from the runtime's own mapping, so this test does not fix its
  // number. EXPECT_EXIT runs each block in a child process, which lets the console end the process
  // without ending the test.
  const int code = runtime::MapSystemError(EBADF, runtime::Direction::kWrite);
  // A read-only descriptor refuses every write with EBADF.
  EXPECT_EXIT(
      {
        TerminalConsole console(::open("/dev/null", O_RDONLY));
        console.Write("x");
        console.Flush();
      },
      ::testing::ExitedWithCode(code), "Runtime error .*writing to the console");
  EXPECT_EXIT(
      {
        PlainConsole console(::open("/dev/null", O_RDONLY));
        console.WriteLineEnd();
        console.Flush();
      },
      ::testing::ExitedWithCode(code), "Runtime error .*writing to the console");
}

// Output waits for a flush, or for the console's end, and then goes out whole and in order.
TEST(Consoles, HoldOutputUntilFlushed) {
  Pair p = MakeSocketPair();
  {
    TerminalConsole console(p.writer.get());
    PipeWrite(console, "|15G|07etting Message |11 ");
    console.Write("12");
    // Nothing may have left yet, although both colour codes and text were written.
    EXPECT_EQ(Drain(p.reader.get()), "");
    console.Flush();
    EXPECT_EQ(Drain(p.reader.get()), "\x1b[97;25mG\x1b[37;25metting Message \x1b[96;25m 12");
    // Deliberately not flushed: the end of this scope has to send it.
    console.WriteLineEnd();
  }
  EXPECT_EQ(Drain(p.reader.get()), "\r\n");
  // More than a screenful is not held back.
  PlainConsole console(p.writer.get());
  // No flush follows. The held "a" must still go out ahead of the large text.
  const std::string big(20000, 'x');
  console.Write("a");
  console.Write(big);
  EXPECT_EQ(Drain(p.reader.get()), "a" + big);
}

TEST(Consoles, ShortWritesAreCompleted) {
  Pair p = MakeSocketPair();
  // A small send buffer on a non-blocking socket makes writes take only part of the data or fail
  // with EAGAIN, and the console has to carry on from there.
  const int small = 4096;
  ::setsockopt(p.writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::fcntl(p.writer.get(), F_SETFL, ::fcntl(p.writer.get(), F_GETFL) | O_NONBLOCK);
  std::string sent(1 << 20, '\0');
  // 26 does not divide 4096 (the remainder is 14), so blocks of that size written in the wrong
  // order would show.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::string received;
  // The socket cannot hold 1 MiB, so the reading must go on while the console writes. The deadline
  // keeps a lost byte from hanging the test.
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{p.reader.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0) received += Drain(p.reader.get());
    }
  });
  // The temporary console ends with this statement, so all output is sent before the join. The
  // test reads "received" only after the join, when the thread no longer changes it.
  PlainConsole(p.writer.get()).Write(sent);
  reader.join();
  EXPECT_EQ(received.size(), sent.size());
  // EXPECT_TRUE, as EXPECT_EQ would print both long strings on a failure.
  EXPECT_TRUE(received == sent);
}

}  // namespace
}  // namespace nimbel::console
