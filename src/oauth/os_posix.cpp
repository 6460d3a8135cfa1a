// The OAuth2 flows' operating-system calls on POSIX; they move onto src/sys/ at its merge.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "oauth/os.h"

namespace nimbel::oauth::os {
namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// So that the rename itself survives a crash, not only the file's bytes.
void SyncDirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const Descriptor d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
}

// False, with the system's reason for `what` in `error`.
bool Fail(std::string& error, std::string_view what) {
  error.assign(what).append(": ").append(std::strerror(errno));
  return false;
}

// One poll of the descriptors in `fds` for reading, a signal retried.
int PollReadable(pollfd* fds, nfds_t count, const sys::Deadline& deadline) {
  for (;;) {
    const int ready = ::poll(fds, count, sys::WaitMillis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0 || deadline.passed()) return ready;
  }
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

bool RandomBytes(std::span<unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::getrandom(bytes.data(), bytes.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReplaceFile(const std::string& path, std::string_view bytes, std::string& error) {
  const std::string fresh = path + ".new";
  // A .new left by a run that was killed, or planted as a link, goes; the new one is ours alone.
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return Fail(error, fresh);
  Descriptor fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(error, fresh);
  if (!WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    Fail(error, fresh);
    ::unlink(fresh.c_str());
    return false;
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    Fail(error, path);
    ::unlink(fresh.c_str());
    return false;
  }
  SyncDirectoryOf(path);
  return true;
}

Listener ListenLoopback() {
  Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  if (::bind(fd.get(), any, length) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), any, &length) != 0) {
    return {};
  }
  return {std::move(fd), ntohs(address.sin_port)};
}

Arrival WaitForArrival(const Listener& listener, int input, sys::Deadline deadline) {
  pollfd fds[2] = {{listener.fd.get(), POLLIN, 0}, {input, POLLIN, 0}};
  const int ready = PollReadable(fds, input >= 0 ? 2 : 1, deadline);
  if (ready < 0) return Arrival::kFailed;
  if (ready == 0) return Arrival::kTimedOut;
  if (input >= 0 && fds[1].revents != 0) return Arrival::kInput;
  return fds[0].revents & POLLIN ? Arrival::kConnection : Arrival::kFailed;
}

Descriptor Accept(const Listener& listener) {
  for (;;) {
    const int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno == EINTR) continue;
    return Descriptor(fd);
  }
}

std::string ReadHead(const Descriptor& client, std::size_t limit, sys::Deadline deadline) {
  std::string head;
  char chunk[2048];
  while (head.size() < limit && head.find("\r\n\r\n") == std::string::npos &&
         head.find("\n\n") == std::string::npos) {
    pollfd p{client.get(), POLLIN, 0};
    if (PollReadable(&p, 1, deadline) <= 0) break;
    const ssize_t n = ::recv(client.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  return head;
}

void SendAll(const Descriptor& client, std::string_view bytes, sys::Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{client.get(), POLLOUT, 0};
      if (::poll(&p, 1, sys::WaitMillis(deadline)) <= 0) return;
      continue;
    }
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

InputRead ReadInputLine(int input, std::string& pending, std::string& line) {
  ssize_t n = 1;  // a line already pending is taken without reading, which could block
  if (pending.find('\n') == std::string::npos) {
    char chunk[4096];
    do {
      n = ::read(input, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n > 0) pending.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t lf = pending.find('\n');
  if (lf != std::string::npos) {
    line = pending.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pending.erase(0, lf + 1);
    return InputRead::kLine;
  }
  if (n > 0) return InputRead::kPartial;
  // An address piped in without a line end is still a line.
  if (pending.empty()) return InputRead::kEnded;
  line = std::move(pending);
  pending.clear();
  return InputRead::kLine;
}

}  // namespace nimbel::oauth::os
