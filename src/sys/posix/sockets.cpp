// TCP sockets over POSIX: non-blocking descriptors, MSG_NOSIGNAL sends, and the one poll loop
// for every wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/posix/wait.h"
#include "sys/sockets.h"

namespace nimbel::sys {
namespace {

int Fd(const Socket& socket) { return static_cast<int>(socket.native()); }

// The peer's record, as getpeername writes it; nullopt when not connected.
std::optional<Address> Peer(int fd) {
  // Sized for an address of any family, so getpeername does not cut the record short. `length`
  // goes in as that capacity and comes back as the record's real size, which is what gets copied
  // and stored.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  Address address;
  std::memcpy(address.bytes.data(), &storage, length);
  address.length = length;
  return address;
}

// Commands are small writes that each wait for a reply: none may wait for an acknowledgement.
ConnectState Connected(int fd) {
  const int on = 1;
  // A refusal is ignored: the connection still works, only small writes may be held back.
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
  return ConnectState::kConnected;
}

short EventsOf(Interest interest) {
  switch (interest) {
    case Interest::kRead:
      return POLLIN;
    case Interest::kWrite:
      return POLLOUT;
    default:
      return POLLIN | POLLOUT;
  }
}

// Poll reports the three failing flags even when they were not asked for. POLLIN alone gives
// readable only; POLLIN with POLLHUP gives readable and writable.
Readiness ReadinessOf(short revents) {
  constexpr short kFailing = POLLERR | POLLHUP | POLLNVAL;
  return {.status = WaitStatus::kReady,
          .readable = (revents & (POLLIN | kFailing)) != 0,
          .writable = (revents & (POLLOUT | kFailing)) != 0};
}

WaitStatus StatusOf(posix::Readiness r) {
  if (r == posix::Readiness::kReady) return WaitStatus::kReady;
  return r == posix::Readiness::kTimedOut ? WaitStatus::kTimedOut : WaitStatus::kFailed;
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The loopback record of `family` at `port`, and its length.
socklen_t LoopbackRecord(Family family, std::uint16_t port, sockaddr_storage& storage) {
  // Every family but kIpv6 gets the IPv4 record.
  if (family == Family::kIpv6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(port);
    std::memcpy(&storage, &in6, sizeof in6);
    return sizeof in6;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // INADDR_LOOPBACK is a number in host order and needs htonl; in6addr_loopback above is already
  // laid out as bytes in network order.
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  std::memcpy(&storage, &in, sizeof in);
  return sizeof in;
}

// A v6 listener must not take the v4 side too: 127.0.0.1 has a listener of its own.
bool BindAndListen(int fd, Family family, std::uint16_t port) {
  const int on = 1;
  // Has to come before bind, which is when the address is claimed.
  if (family == Family::kIpv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    return false;
  }
  sockaddr_storage storage{};
  const socklen_t length = LoopbackRecord(family, port, storage);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 &&
         ::listen(fd, 8) == 0;
}

// Needed when port 0 was asked for, since the system picks the number during bind. Returns 0 when
// the name can't be read, which the caller takes as failure.
std::uint16_t LocalPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  Address address;
  std::memcpy(address.bytes.data(), &storage, length);
  address.length = length;
  return PortOf(address);
}

}  // namespace

void Socket::Reset() {
  if (valid()) ::close(Fd(*this));
  // Forgetting the number keeps a second Reset, or the destructor, from closing a descriptor that
  // has since been given to something else.
  handle_ = kNoSocket;
}

Socket OpenStreamSocket(Family family) {
  if (family == Family::kOther) return {};
  const int domain = family == Family::kIpv6    ? AF_INET6
                     : family == Family::kLocal ? AF_UNIX
                                                : AF_INET;
  // Both flags are set as the socket is made, so there is no moment at which a child started by
  // another thread could inherit it.
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd < 0 ? Socket() : Socket(fd);
}

ConnectState StartConnect(const Socket& socket, const Address& address) {
  sockaddr_storage storage{};
  // Must precede the copy, which would otherwise run past `storage`.
  if (address.length > sizeof storage) return ConnectState::kFailed;
  std::memcpy(&storage, address.bytes.data(), address.length);
  const auto length = static_cast<socklen_t>(address.length);
  if (::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&storage), length) == 0)
    return Connected(Fd(socket));
  // An interrupted connect carries on in the background, so EINTR is pending like EINPROGRESS;
  // calling connect again would not restart it.
  return errno == EINPROGRESS || errno == EINTR ? ConnectState::kPending : ConnectState::kFailed;
}

ConnectState FinishConnect(const Socket& socket) {
  int error = 0;
  socklen_t size = sizeof error;
  // Reading SO_ERROR also clears it, so a failure such as ECONNREFUSED shows up here once and a
  // repeated call may not see it.
  if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
    return ConnectState::kFailed;
  // No error is also what a handshake still under way reports; only a connected socket has a peer,
  // which tells the two apart.
  return Peer(Fd(socket)) ? Connected(Fd(socket)) : ConnectState::kPending;
}

Readiness WaitSocket(const Socket& socket, Interest interest, const Deadline& deadline) {
  short revents = 0;
  const auto r = posix::WaitFor(Fd(socket), EventsOf(interest), deadline, &revents);
  if (r == posix::Readiness::kReady) return ReadinessOf(revents);
  return {.status = StatusOf(r)};
}

AnyReadiness WaitAny(std::span<const Socket> sockets, Interest interest, const Deadline& deadline) {
  std::vector<pollfd> watched;
  for (const Socket& s : sockets) watched.push_back({Fd(s), EventsOf(interest), 0});
  AnyReadiness result{.status = StatusOf(posix::WaitForAny(watched, deadline)),
                      .each = std::vector<Readiness>(sockets.size())};
  if (result.status != WaitStatus::kReady) return result;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    // Sockets with nothing to report keep the default entry. If only the second of two has POLLIN,
    // each[0] stays kTimedOut while each[1] and the overall status are kReady.
    if (watched[i].revents != 0) result.each[i] = ReadinessOf(watched[i].revents);
  }
  return result;
}

IoResult Send(const Socket& socket, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::send(Fd(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // May be fewer than asked: with room for 400 of 1000 bytes this is kDone with 400, and the
    // caller has to send the rest.
    if (n >= 0) return {IoStatus::kDone, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    return {WouldBlock(errno) ? IoStatus::kWouldBlock : IoStatus::kFailed, 0};
  }
}

IoResult Receive(const Socket& socket, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::recv(Fd(socket), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return {IoStatus::kDone, static_cast<std::size_t>(n)};
    // Zero means the peer closed only if there was room to receive something.
    if (n == 0) return {into.empty() ? IoStatus::kDone : IoStatus::kClosed, 0};
    if (errno == EINTR) continue;
    return {WouldBlock(errno) ? IoStatus::kWouldBlock : IoStatus::kFailed, 0};
  }
}

Listening ListenLoopback(Family family, std::uint16_t port) {
  Socket socket = OpenStreamSocket(family);
  // On an early return the local Socket closes the descriptor.
  if (!socket.valid() || !BindAndListen(Fd(socket), family, port)) return {};
  const std::uint16_t bound = LocalPort(Fd(socket));
  if (bound == 0) return {};
  return {std::move(socket), bound};
}

Socket Accept(const Socket& listener) {
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are given again.
    const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno != EINTR) return {};
  }
}

ReadableAmong WaitReadable(std::span<const Socket> sockets, NativeHandle handle,
                           const Deadline& deadline) {
  std::vector<pollfd> watched;
  for (const Socket& s : sockets) watched.push_back({Fd(s), POLLIN, 0});
  // Goes last, so that the index of each socket is the same in `watched` and in the result.
  if (handle != kNoHandle) watched.push_back({static_cast<int>(handle), POLLIN, 0});
  ReadableAmong result{.status = StatusOf(posix::WaitForAny(watched, deadline)),
                       .sockets = std::vector<bool>(sockets.size())};
  if (result.status != WaitStatus::kReady) return result;
  for (std::size_t i = 0; i < sockets.size(); ++i) result.sockets[i] = watched[i].revents != 0;
  // Without the first test, back() would be the last socket's entry, or no entry at all when
  // `sockets` is empty.
  result.handle = handle != kNoHandle && watched.back().revents != 0;
  return result;
}

std::optional<Address> PeerAddress(const Socket& socket) {
  if (!socket.valid()) return std::nullopt;
  return Peer(Fd(socket));
}

}  // namespace nimbel::sys
