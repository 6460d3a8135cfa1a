// The bench's limit: a raw POP3 client that sends every command at once and dumps the replies.
//
//   rawclient fetch PORT USER PASSWORD COUNT keep|delete DUMP
//       Connects to 127.0.0.1:PORT, sends USER, PASS, STAT, RETR 1..COUNT (each followed by
//       DELE when deleting) and QUIT in one go on one socket, and writes every byte received to
//       DUMP until the server closes. Deleting, it holds QUIT back until every other reply is in
//       and the dump is fsynced, as a fetcher must before the server deletes: one round trip.
//   rawclient lockstep PORT USER PASSWORD COUNT keep|delete DUMP
//       The same commands and the same dump, but each command sent only once the previous reply
//       is complete, with nothing else done in between (deleting, the dump is fsynced before
//       QUIT): the floor for any client that talks one command at a time.
//   rawclient bodies DUMP COUNT keep|delete OUT
//       Checks every status line of such a dump ("+OK") and writes the RETR bodies to OUT: for
//       each message the lines after its status line up to and including its "." line, CR LF
//       exactly as served.
// Exit status: 0 done, 1 usage, 2 network or file failure, 3 a reply that is not "+OK".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kOutBlock = 1024 * 1024;
constexpr int kSilenceLimitMs = 60'000;

int Fail(int status, std::string_view what) {
  std::fprintf(stderr, "rawclient: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               errno != 0 ? std::strerror(errno) : "failed");
  return status;
}

bool ParseCount(std::string_view text, long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

std::string Commands(std::string_view user, std::string_view password, long count, bool del) {
  std::string all = "USER " + std::string(user) + "\r\nPASS " + std::string(password) + "\r\n";
  all += "STAT\r\n";
  for (long n = 1; n <= count; ++n) {
    const std::string number = std::to_string(n);
    all += "RETR " + number + "\r\n";
    if (del) all += "DELE " + number + "\r\n";
  }
  return all + "QUIT\r\n";
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Counts the whole replies in the received stream: status lines, and a RETR's "+OK" status line
// together with its lines through ".".
struct ReplyCounter {
  bool del = false;
  long replies = 0;
  bool in_body = false;
  std::size_t line_length = 0;  // bytes of the current line so far
  char head[3] = {};

  bool RetrNext() const { return replies >= 4 && (replies - 4) % (del ? 2 : 1) == 0; }
  void EndLine() {
    const std::string_view start(head, std::min<std::size_t>(line_length, 3));
    const bool dot = line_length == 3 && start == ".\r\n";
    line_length = 0;
    if (in_body) {
      if (dot) {
        in_body = false;
        ++replies;
      }
    } else if (RetrNext() && start == "+OK") {
      in_body = true;
    } else {
      ++replies;
    }
  }
  void Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t lf = bytes.find('\n');
      const std::size_t n = lf == std::string_view::npos ? bytes.size() : lf + 1;
      for (std::size_t i = 0; i < n && line_length + i < 3; ++i) head[line_length + i] = bytes[i];
      line_length += n;
      bytes.remove_prefix(n);
      if (lf != std::string_view::npos) EndLine();
    }
  }
};

// Sends `commands` while receiving into `out` (so neither side's window closes), until EOF.
// Receives straight into the output block, which is written whenever it is nearly full. With
// `quit` held back (deleting), it is sent only once every other reply is in and on the disk.
int Pump(int sock, int out, std::string_view commands, std::string_view quit, long expected,
         ReplyCounter counter) {
  std::vector<char> block(kOutBlock);
  std::size_t used = 0;
  for (;;) {
    pollfd p{sock, static_cast<short>(POLLIN | (commands.empty() ? 0 : POLLOUT)), 0};
    const int r = ::poll(&p, 1, kSilenceLimitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fail(2, r == 0 ? "server silent" : "poll");
    if (!commands.empty() && (p.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(sock, commands.data(), commands.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(2, "send");
      if (n > 0) commands.remove_prefix(static_cast<std::size_t>(n));
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(sock, block.data() + used, block.size() - used, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return Fail(2, "recv");
    if (n == 0) return WriteAll(out, {block.data(), used}) ? 0 : Fail(2, "write");
    if (!quit.empty()) counter.Feed({block.data() + used, static_cast<std::size_t>(n)});
    used += static_cast<std::size_t>(n);
    const bool release = !quit.empty() && counter.replies == expected;
    if (block.size() - used < kChunk || release) {
      if (!WriteAll(out, {block.data(), used})) return Fail(2, "write");
      used = 0;
    }
    if (release) {
      if (::fsync(out) != 0) return Fail(2, "fsync");
      commands = std::exchange(quit, {});
    }
  }
}

// True once received[from..] holds a whole reply: a status line, or with `multi` a "+OK" status
// line and the lines up to ".". `scanned` keeps how far the "." line was sought already.
bool Complete(std::string_view received, std::size_t from, bool multi, std::size_t& scanned) {
  const std::string_view reply = received.substr(from);
  const std::size_t status_end = reply.find("\r\n");
  if (status_end == std::string_view::npos) return false;
  if (!multi || !reply.starts_with("+OK")) return true;
  scanned = std::max(scanned, status_end);
  const std::size_t end = reply.find("\r\n.\r\n", scanned);
  if (end != std::string_view::npos) return true;
  scanned = std::max(scanned, reply.size() - std::min<std::size_t>(reply.size(), 4));
  return false;
}

// Receives into `received` until the reply that begins at `from` is whole.
bool Await(int sock, std::vector<char>& chunk, std::string& received, std::size_t from,
           bool multi) {
  std::size_t scanned = 0;
  while (!Complete(received, from, multi, scanned)) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, kSilenceLimitMs) <= 0) return false;
    const ssize_t n = ::recv(sock, chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    received.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return true;
}

// One command after the other, each once the previous reply is whole; the dump is written in
// blocks between them.
int Lockstep(int sock, int out, std::string_view commands, bool del) {
  std::vector<char> chunk(kChunk);
  std::string received;
  received.reserve(kOutBlock * 2);
  if (!Await(sock, chunk, received, 0, false)) return Fail(2, "greeting");
  while (!commands.empty()) {
    const std::size_t end = commands.find('\n') + 1;
    const std::string_view command = commands.substr(0, end);
    commands.remove_prefix(end);
    if (received.size() >= kOutBlock) {
      if (!WriteAll(out, received)) return Fail(2, "write");
      received.clear();
    }
    // Deleting: what the server is about to delete must be on the disk before QUIT.
    if (del && command == "QUIT\r\n") {
      if (!WriteAll(out, received) || ::fsync(out) != 0) return Fail(2, "write");
      received.clear();
    }
    const std::size_t from = received.size();
    if (::send(sock, command.data(), command.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(command.size())) {
      return Fail(2, "send");
    }
    if (!Await(sock, chunk, received, from, command.starts_with("RETR"))) return Fail(2, "reply");
  }
  return WriteAll(out, received) ? 0 : Fail(2, "write");
}

int Fetch(char** argv, bool lockstep) {
  long port = 0, count = 0;
  if (!ParseCount(argv[0], port) || !ParseCount(argv[3], count)) return 1;
  const bool del = std::string_view(argv[4]) == "delete";
  const int sock = Connect(static_cast<int>(port));
  if (sock < 0) return Fail(2, "connect");
  const int out = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return Fail(2, argv[5]);
  const std::string commands = Commands(argv[1], argv[2], count, del);
  int status = 0;
  if (lockstep) {
    status = Lockstep(sock, out, commands, del);
  } else {
    const std::string_view all = commands;
    const std::size_t quit = del ? all.size() - 6 : all.size();
    status = Pump(sock, out, all.substr(0, quit), all.substr(quit), 4 + count * (del ? 2 : 1),
                  ReplyCounter{.del = del});
  }
  ::close(out);
  ::close(sock);
  return status;
}

// Splits `dump` into lines that keep their line ends.
struct Lines {
  std::string_view rest;
  bool Next(std::string_view& line) {
    if (rest.empty()) return false;
    const std::size_t lf = rest.find('\n');
    const std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
    line = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
};

bool StatusOk(Lines& lines, std::string_view what) {
  std::string_view line;
  if (lines.Next(line) && line.starts_with("+OK")) return true;
  std::fprintf(stderr, "rawclient: reply to %.*s is not +OK: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(line.size()), line.data());
  return false;
}

// Appends one message body, through its "." line; false when the dump ends first.
bool Body(Lines& lines, std::string& out) {
  std::string_view line;
  while (lines.Next(line)) {
    out.append(line);
    if (line == ".\r\n") return true;
  }
  return false;
}

int Bodies(char** argv) {
  long count = 0;
  if (!ParseCount(argv[1], count)) return 1;
  const bool del = std::string_view(argv[2]) == "delete";
  std::ifstream in(argv[0], std::ios::binary);
  const std::string dump{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in && !in.eof()) return Fail(2, argv[0]);
  Lines lines{dump};
  std::string out;
  out.reserve(dump.size());
  for (const char* what : {"greeting", "USER", "PASS", "STAT"}) {
    if (!StatusOk(lines, what)) return 3;
  }
  for (long n = 1; n <= count; ++n) {
    if (!StatusOk(lines, "RETR") || !Body(lines, out)) return 3;
    if (del && !StatusOk(lines, "DELE")) return 3;
  }
  if (!StatusOk(lines, "QUIT")) return 3;
  const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !WriteAll(fd, out)) return Fail(2, argv[3]);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "fetch" && argc == 8) return Fetch(argv + 2, false);
  if (command == "lockstep" && argc == 8) return Fetch(argv + 2, true);
  if (command == "bodies" && argc == 6) return Bodies(argv + 2);
  std::fputs(
      "usage: rawclient fetch|lockstep PORT USER PASSWORD COUNT keep|delete DUMP\n"
      "       rawclient bodies DUMP COUNT keep|delete OUT\n",
      stderr);
  return 1;
}
