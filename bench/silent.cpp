// A POP3 server that falls silent, for measuring what a client's waiting costs in CPU time.
//
//   silent PORTFILE greeting|mid-line SECONDS
//       Listens on 127.0.0.1 (a free port, written to PORTFILE), takes one connection and then
//       says nothing (greeting), or answers USER, PASS, STAT ("+OK 1 100") and RETR and sends half
//       a message line without its end (mid-line). Either way it then stays silent until the
//       client closes or SECONDS have passed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "listen.h"

namespace {

void Send(int fd, std::string_view text) {
  static_cast<void>(::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
}

// Reads one command line; false when the client closed.
bool ReadCommand(int fd, std::string& line) {
  line.clear();
  char byte = 0;
  while (::recv(fd, &byte, 1, 0) == 1) {
    if (byte == '\n') return true;
    if (byte != '\r') line += byte;
  }
  return false;
}

void AnswerUpToRetr(int fd) {
  Send(fd, "+OK ready\r\n");
  std::string line;
  while (ReadCommand(fd, line)) {
    if (line.starts_with("STAT")) {
      Send(fd, "+OK 1 100\r\n");
    } else if (line.starts_with("RETR")) {
      Send(fd, "+OK 100 octets\r\nSubject: a line that never ends");
      return;
    } else {
      Send(fd, "+OK\r\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: silent PORTFILE greeting|mid-line SECONDS\n", stderr);
    return 1;
  }
  const int listener = ListenWritingPort(argv[1], 1);
  if (listener < 0) return 2;
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return 2;
  if (std::string_view(argv[2]) == "mid-line") AnswerUpToRetr(fd);
  pollfd p{fd, POLLIN, 0};
  char scratch[512];
  // Stay silent; whatever the client sends is read and ignored until it closes.
  while (::poll(&p, 1, std::atoi(argv[3]) * 1000) > 0 &&
         ::recv(fd, scratch, sizeof scratch, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
