// The tests' one POP3 client.
#include "support/pop3_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "support/sockets.h"

namespace nimbel::test {

using Clock = std::chrono::steady_clock;

// Speaks the client side of POP3 over one loopback socket, with every receive bounded by the
// deadline held in the client. ReceiveOnce adds bytes to `pending` and TakeThrough cuts them off
// at an end marker, so bytes that arrive early stay for the next call. Exchange and TakeMessage
// read status lines and message text that way. The login, count and retrieve helpers chain them in
// protocol order: greeting, USER, PASS, commands, QUIT; the first failed step ends the chain.
Pop3Client ConnectPop3(std::uint16_t port, std::chrono::milliseconds limit) {
  return {ConnectLoopback(port), Clock::now() + limit, "", false, 0};
}

bool SendText(Pop3Client& client, std::string_view text) {
  // A short send counts as failure and the rest is not retried. MSG_NOSIGNAL turns a write to a
  // closed connection into an error instead of a SIGPIPE that would end the test process.
  return ::send(client.fd.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

bool ReceiveOnce(Pop3Client& client) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - Clock::now());
  pollfd ready{client.fd.get(), POLLIN, 0};
  // The check for zero or less must come first, because poll takes a negative timeout as "wait
  // forever". A timeout leaves `closed` false, which is how WaitClosed tells it from an ended
  // connection.
  if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t got = ::recv(client.fd.get(), chunk, sizeof chunk, 0);
  if (got <= 0) {
    client.closed = true;
    client.error = got < 0 ? errno : 0;
    return false;
  }
  client.pending.append(chunk, static_cast<std::size_t>(got));
  return true;
}

bool TakeThrough(Pop3Client& client, std::string_view end, std::string& taken) {
  std::size_t at, from = 0;
  while ((at = client.pending.find(end, from)) == std::string::npos) {
    // Steps back by the marker's length, so a marker split between two receives is still found
    // without searching everything again: with 10 bytes pending and a 5-byte marker the next
    // search starts at 5.
    from = client.pending.size() < end.size() ? 0 : client.pending.size() - end.size();
    if (!ReceiveOnce(client)) return false;
  }
  taken.assign(client.pending, 0, at + end.size());
  client.pending.erase(0, at + end.size());
  return true;
}

bool Exchange(Pop3Client& client, std::string_view command, std::string& reply) {
  if (!command.empty() && !SendText(client, std::string(command) + "\r\n")) return false;
  if (!TakeThrough(client, "\r\n", reply)) return false;
  reply.resize(reply.size() - 2);
  return reply.starts_with("+OK");
}

bool TakeMessage(Pop3Client& client, std::string& out) {
  // The end line stands at the start of the text or right after a CR LF.
  client.pending.insert(0, "\r\n");
  std::string body;
  // With the CR LF put in front, an empty message (".\r\n") matches at once, while a stuffed ".."
  // line never does. The two added bytes are left out of `out`.
  if (!TakeThrough(client, "\r\n.\r\n", body)) return false;
  out.append(body, 2);
  return true;
}

bool WaitClosed(Pop3Client& client) {
  while (!client.closed && ReceiveOnce(client)) {
  }
  return client.closed;
}

std::optional<Pop3Client> LogInPop3(std::uint16_t port, std::string_view user,
                                    std::string_view password, std::chrono::milliseconds limit) {
  Pop3Client client = ConnectPop3(port, limit);
  std::string reply;
  if (!client.fd.valid() || !Exchange(client, "", reply) ||
      !Exchange(client, "USER " + std::string(user), reply) ||
      !Exchange(client, "PASS " + std::string(password), reply))
    return std::nullopt;
  return client;
}

namespace {

// The message count of a positive STAT reply line.
long StatCount(const std::string& stat) { return std::strtol(stat.c_str() + 3, nullptr, 10); }

}  // namespace

std::optional<std::size_t> CountOnServer(std::uint16_t port, std::string_view user,
                                         std::string_view password,
                                         std::chrono::milliseconds limit) {
  std::optional<Pop3Client> client = LogInPop3(port, user, password, limit);
  std::string stat, reply;
  if (!client || !Exchange(*client, "STAT", stat) || !Exchange(*client, "QUIT", reply))
    return std::nullopt;
  // For "+OK 2 320" StatCount skips the "+OK" and strtol stops after the 2.
  return static_cast<std::size_t>(StatCount(stat));
}

std::optional<std::string> RetrieveAll(std::uint16_t port, std::string_view user,
                                       std::string_view password, std::chrono::milliseconds limit) {
  std::optional<Pop3Client> client = LogInPop3(port, user, password, limit);
  std::string reply, messages;
  if (!client || !Exchange(*client, "STAT", reply)) return std::nullopt;
  // The count is taken once, before the RETR replies overwrite `reply`.
  for (long number = 1, count = StatCount(reply); number <= count; ++number) {
    if (!Exchange(*client, "RETR " + std::to_string(number), reply) ||
        !TakeMessage(*client, messages))
      return std::nullopt;
  }
  if (!Exchange(*client, "QUIT", reply)) return std::nullopt;
  return messages;
}

}  // namespace nimbel::test
