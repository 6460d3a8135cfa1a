// Socket start-up, closing, sleeping, the millisecond clock and name lookup over POSIX.
#include "net/platform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

namespace nimbel::net {

void sock_init() {}

int soclose(int sock) {
  ShutDownSocket(sock);
  return ::close(sock);
}

void soclose(Fd& sock) {
  ShutDownSocket(sock.get());
  sock.reset();
}

void ShutDownSocket(int sock) {
  // A socket never connected answers ENOTCONN; there is nothing to report either way.
  static_cast<void>(::shutdown(sock, SHUT_RDWR));
}

void DosSleep(std::uint32_t ms) {
  timespec left{static_cast<std::time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

PollResult PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return PollResult::kTimedOut;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<decltype(ms)>(ms, 24 * 60 * 60 * 1000)));
    if (r > 0) return PollResult::kReady;
    if (r < 0 && errno != EINTR) return PollResult::kFailed;
  }
}

std::int64_t MillisecondCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

bool LookUpHost(std::string_view host, in_addr& address) {
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &answer) != 0 || answer == nullptr) return false;
  address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr;
  ::freeaddrinfo(answer);
  return true;
}

std::uint32_t DottedTextToAddress(std::string_view dotted) {
  const std::string text(dotted);
  return ::inet_addr(text.c_str());
}

}  // namespace nimbel::net
