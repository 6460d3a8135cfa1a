// The bench tools' listening socket: 127.0.0.1 at a free port, the port written to a file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

// A listening socket on 127.0.0.1 at a port the kernel picks, written in decimal to
// `port_file`; -1 on failure.
inline int ListenWritingPort(const char* port_file, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  std::FILE* out = std::fopen(port_file, "w");
  if (out == nullptr) return -1;
  std::fprintf(out, "%d\n", ntohs(address.sin_port));
  std::fclose(out);
  return fd;
}
