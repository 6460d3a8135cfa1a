// The test servers' small POP3 client.
#include "support/pop3_client.h"

#include <poll.h>
#include <sys/socket.h>

#include "support/sockets.h"

namespace nimbel::test {

using Clock = std::chrono::steady_clock;

Pop3Client ConnectPop3(std::uint16_t port, std::chrono::milliseconds limit) {
  return {ConnectLoopback(port), Clock::now() + limit, ""};
}

bool TakeThrough(Pop3Client& client, std::string_view end, std::string& taken) {
  std::size_t at, from = 0;
  while ((at = client.pending.find(end, from)) == std::string::npos) {
    from = client.pending.size() < end.size() ? 0 : client.pending.size() - end.size();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - Clock::now());
    pollfd ready{client.fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(client.fd.get(), chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    client.pending.append(chunk, static_cast<std::size_t>(got));
  }
  taken.assign(client.pending, 0, at + end.size());
  client.pending.erase(0, at + end.size());
  return true;
}

bool Exchange(Pop3Client& client, std::string_view command, std::string& reply) {
  const std::string line = std::string(command) + "\r\n";
  if (!command.empty() && ::send(client.fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(line.size()))
    return false;
  if (!TakeThrough(client, "\r\n", reply)) return false;
  reply.resize(reply.size() - 2);
  return reply.starts_with("+OK");
}

bool TakeMessage(Pop3Client& client, std::string& out) {
  // The end line stands at the start of the text or right after a CR LF.
  client.pending.insert(0, "\r\n");
  std::string body;
  if (!TakeThrough(client, "\r\n.\r\n", body)) return false;
  out.append(body, 2);
  return true;
}

}  // namespace nimbel::test
