// A delay line between POP3 clients and a server, for timing over a link with a round trip.
//
//   delay PORTFILE SERVER_PORT ONE_WAY_MS
//       Listens on 127.0.0.1 (a free port, written to PORTFILE); for every connection it opens
//       one to 127.0.0.1:SERVER_PORT and forwards both ways, each byte delivered ONE_WAY_MS
//       after it arrived. No bandwidth limit: whatever arrives is read at once and held. An end
//       of stream is passed on (as a half close) after the bytes before it. Runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "listen.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the end of the stream
};

// One direction: bytes read from `from`, held until due, then written to `to`.
struct Direction {
  int from = -1, to = -1;
  std::deque<Chunk> held;
  std::size_t sent = 0;  // of the front chunk
  bool read_done = false, write_done = false;
};

struct Pair {
  Direction up, down;  // client to server, server to client
  bool dead = false;
};

void Prepare(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int ConnectServer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  Prepare(fd);
  return fd;
}

// Reads what is there into the delay line; false when the connection failed.
bool ReadSome(Direction& d, Clock::duration delay) {
  char buffer[65536];
  while (!d.read_done) {
    const ssize_t n = ::recv(d.from, buffer, sizeof buffer, 0);
    if (n > 0) {
      d.held.push_back({Clock::now() + delay, std::string(buffer, static_cast<std::size_t>(n))});
    } else if (n == 0) {
      d.read_done = true;
      d.held.push_back({Clock::now() + delay, {}});
    } else {
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }
  return true;
}

// Writes what is due; false when the connection failed.
bool WriteDue(Direction& d) {
  while (!d.held.empty() && d.held.front().due <= Clock::now()) {
    Chunk& c = d.held.front();
    if (c.bytes.empty()) {
      ::shutdown(d.to, SHUT_WR);
      d.write_done = true;
      d.held.pop_front();
      continue;
    }
    const ssize_t n = ::send(d.to, c.bytes.data() + d.sent, c.bytes.size() - d.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    d.sent += static_cast<std::size_t>(n);
    if (d.sent == c.bytes.size()) {
      d.held.pop_front();
      d.sent = 0;
    }
  }
  return true;
}

short EventsOf(const Direction& reading, const Direction& writing) {
  short events = reading.read_done ? 0 : POLLIN;
  const bool due = !writing.held.empty() && writing.held.front().due <= Clock::now();
  if (due) events |= POLLOUT;
  return events;
}

int TimeoutMs(const std::vector<std::unique_ptr<Pair>>& pairs) {
  int timeout = 1000;
  for (const auto& p : pairs) {
    for (const Direction* d : {&p->up, &p->down}) {
      if (d->held.empty()) continue;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(d->held.front().due - Clock::now());
      timeout = std::min(timeout, static_cast<int>(std::max<long long>(0, left.count())));
    }
  }
  return timeout;
}

void Close(Pair& p) {
  ::close(p.up.from);
  ::close(p.up.to);
  p.dead = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay PORTFILE SERVER_PORT ONE_WAY_MS\n");
    return 2;
  }
  const int listener = ListenWritingPort(argv[1], 16);
  if (listener < 0) return 1;
  const int server_port = std::atoi(argv[2]);
  const auto delay = std::chrono::microseconds(static_cast<long long>(std::atof(argv[3]) * 1000));
  std::vector<std::unique_ptr<Pair>> pairs;
  for (;;) {
    std::vector<pollfd> polls{{listener, POLLIN, 0}};
    for (const auto& p : pairs) {
      polls.push_back({p->up.from, EventsOf(p->up, p->down), 0});
      polls.push_back({p->up.to, EventsOf(p->down, p->up), 0});
    }
    ::poll(polls.data(), polls.size(), TimeoutMs(pairs));
    if (polls[0].revents & POLLIN) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = client < 0 ? -1 : ConnectServer(server_port);
      if (server < 0 && client >= 0) ::close(client);
      if (server >= 0) {
        Prepare(client);
        auto p = std::make_unique<Pair>();
        p->up.from = p->down.to = client;
        p->up.to = p->down.from = server;
        pairs.push_back(std::move(p));
      }
    }
    for (auto& p : pairs) {
      const bool ok = ReadSome(p->up, delay) && ReadSome(p->down, delay) && WriteDue(p->up) &&
                      WriteDue(p->down);
      if (!ok || (p->up.write_done && p->down.write_done)) Close(*p);
    }
    std::erase_if(pairs, [](const auto& p) { return p->dead; });
  }
}
