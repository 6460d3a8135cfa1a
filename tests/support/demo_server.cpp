// nimbel-demo-server: a few sample messages over real POP3 on 127.0.0.1, until it is stopped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "support/fd.h"
#include "support/scripted_server.h"

namespace nimbel::test {
namespace {

constexpr Millis kReadLimit = std::chrono::seconds(120);

struct DemoOptions {
  // 0 lets the system choose a free port; Main prints the one it got.
  std::uint16_t port = 0;
  std::string user = "nimbel";
  std::string password = "secret";
};

// The text starts with 12 characters and grows by 44 at a time, so it stops at 1508, the first
// length not below 1500.
std::string LongLine() {
  std::string line = "A long line:";
  while (line.size() < 1500) line += " the quick brown fox jumps over the lazy dog";
  return line;
}

// The messages are kept with plain LF line ends and single dots, as their author would see them;
// the form used on the wire is left to the serving code.
Mailbox SampleMailbox(const DemoOptions& options) {
  Mailbox box{options.user, options.password, {}};
  box.messages.push_back(
      "Return-Path: <sysop@example.org>\n"
      "From: Sysop <sysop@example.org>\n"
      "To: Operator <operator@example.org>\n"
      "Subject: Welcome to the demo mailbox\n"
      "Date: Mon, 06 Jan 2025 09:15:00 +0000\n"
      "Message-ID: <welcome.1@example.org>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=us-ascii\n"
      "\n"
      "Hello,\n"
      "\n"
      "this message came from the demo server over POP3.\n"
      "The blank line above is kept, and so is the next one.\n"
      "\n"
      "-- \n"
      "Sysop\n");
  box.messages.push_back(
      "From: Echo Moderator <echo@example.net>\n"
      "To: Operator <operator@example.org>\n"
      "Subject: Lines that begin with a dot\n"
      "Date: Mon, 06 Jan 2025 10:30:00 +0000\n"
      "Message-ID: <dots.2@example.net>\n"
      "\n"
      "The server doubles a leading dot on the wire; these lines keep theirs:\n"
      ".signature follows\n"
      ".\n"
      "..two dots\n"
      "End of message.\n");
  box.messages.push_back(
      "From: Archive <archive@example.com>\n"
      "To: Operator <operator@example.org>\n"
      "Subject: One very long line\n"
      "Date: Tue, 07 Jan 2025 18:00:00 +0000\n"
      "Message-ID: <long.3@example.com>\n"
      "\n" +
      LongLine() + "\nShort line after it.\n");
  return box;
}

// At most five digits get through, so `value` cannot exceed 99999 and never overflows. `port` is
// set before the range check: 65536 stores 0 and returns false, so a caller must not use `port`
// after a false.
bool ParsePort(std::string_view text, std::uint16_t& port) {
  unsigned long value = 0;
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  port = static_cast<std::uint16_t>(value);
  return value <= 65535;
}

// Options come in pairs of name and value, hence the step of 2. A name without a value or an
// unknown name refuses the whole command line; options before it may already have been stored.
bool ParseOptions(int argc, char** argv, DemoOptions& options) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[i + 1];
    if (name == "--port") {
      if (!ParsePort(value, options.port)) return false;
    } else if (name == "--user") {
      options.user = value;
    } else if (name == "--password") {
      options.password = value;
    } else {
      return false;
    }
  }
  return true;
}

// It is global because a signal handler gets nothing but the signal number.
int stop_write_fd = -1;  // the signal handler's end of the stop pipe

// The handler only writes a byte, as write() is among the few calls allowed in a signal handler.
// The real stopping happens in the loops that poll the pipe.
extern "C" void OnStopSignal(int) {
  const char byte = 1;
  const ssize_t ignored = ::write(stop_write_fd, &byte, 1);
  (void)ignored;
}

// SIGTERM and SIGINT make the stop pipe readable; everything that waits watches it.
bool CatchStopSignals(test::Fd& stop_read, test::Fd& stop_write) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  stop_read.reset(ends[0]);
  stop_write.reset(ends[1]);
  stop_write_fd = ends[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  ::sigemptyset(&action.sa_mask);
  ::signal(SIGPIPE, SIG_IGN);
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Serves one connection at a time; the mailbox and its deletions last until the process ends.
void ServeUntilStopped(int listener, int stop_fd, Mailbox& mailbox) {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const test::Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    ServeMailboxSession(
        connection.get(), mailbox, [](std::string_view) {}, kReadLimit, stop_fd);
  }
}

int Main(int argc, char** argv) {
  DemoOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: nimbel-demo-server [--port N] [--user U --password P]\n");
    return 2;
  }
  test::Fd stop_read, stop_write;
  const test::Fd listener = ListenLoopback(options.port);
  if (!listener.valid()) {
    std::fprintf(stderr, "nimbel-demo-server: cannot listen on 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(options.port), std::strerror(errno));
    return 1;
  }
  if (!CatchStopSignals(stop_read, stop_write)) return 1;
  std::printf("%u\n", static_cast<unsigned>(LocalPort(listener.get())));
  std::fflush(stdout);
  Mailbox mailbox = SampleMailbox(options);
  ServeUntilStopped(listener.get(), stop_read.get(), mailbox);
  return 0;
}

}  // namespace
}  // namespace nimbel::test

int main(int argc, char** argv) { return nimbel::test::Main(argc, argv); }
