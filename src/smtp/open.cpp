// Opening the session: the server's address, the greeting, EHLO (LHLO), STARTTLS and AUTH.
#include <algorithm>
#include <string>
#include <utility>

#include "net/connect.h"
#include "net/duplex.h"
#include "net/resolve.h"
#include "smtp/envelope.h"
#include "smtp/options.h"
#include "smtp/plain.h"
#include "smtp/session.h"
#include "smtp/words.h"
#include "sys/clock.h"
#include "sys/deadline.h"
#include "sys/sockets.h"

namespace nimbel::smtp {
namespace {

Failure Fail(Step step, std::string reason) {
  Failure f;
  f.step = step;
  f.reason = std::move(reason);
  return f;
}

// A failure at `step` told by `reply`: refused, or not SMTP, or no reply at all.
Failure FailedBy(Step step, const Reply& reply, std::chrono::milliseconds idle_limit) {
  Failure f = Fail(step, ReplyReason(reply, idle_limit));
  f.code = reply.code;
  f.reply = reply.last();
  return f;
}

// The local (UNIX) socket at `path`, connected within `limit`; invalid when it did not answer
// (a listener whose backlog is full counts as not answering).
sys::Socket ConnectLocal(std::string_view path, std::chrono::milliseconds limit) {
  const auto address = sys::LocalAddress(path);
  if (!address) return {};
  sys::Socket socket = sys::OpenStreamSocket(sys::Family::kLocal);
  if (!socket.valid()) return {};
  sys::ConnectState state = sys::StartConnect(socket, *address);
  const auto deadline = sys::Deadline::After(limit);
  while (state == sys::ConnectState::kPending) {
    if (sys::WaitSocket(socket, sys::Interest::kWrite, deadline).status != sys::WaitStatus::kReady)
      return {};
    state = sys::FinishConnect(socket);
  }
  return state == sys::ConnectState::kConnected ? std::move(socket) : sys::Socket();
}

std::variant<sys::Socket, Failure> Reach(const Options& o, const ServerAddress& where) {
  if (!where.path.empty()) {
    sys::Socket socket = ConnectLocal(where.path, o.connect_limit);
    if (!socket.valid()) return Fail(Step::kConnect, "The mail server's socket does not answer.");
    return socket;
  }
  // One limit for the look-up and the connection together.
  const auto deadline = sys::Deadline::After(o.connect_limit);
  net::AddressList addresses;
  if (!net::ResolveHost(where.host, addresses, deadline.left())) {
    return Fail(Step::kResolve, "The mail server's name is not known.");
  }
  sys::Socket socket = net::ConnectFirst(addresses, where.port, deadline.left());
  if (!socket.valid()) return Fail(Step::kConnect, "The mail server does not answer.");
  return socket;
}

// Sends `command` alone and reads its reply.
Reply Exchange(Session& s, std::string_view command) {
  net::QueueText(s.connection, command);
  net::QueueText(s.connection, "\r\n");
  return ReadReply(s.connection, s.line);
}

std::optional<Failure> Hello(Session& s) {
  const bool lmtp = s.options.protocol == Protocol::kLmtp;
  const std::string name = s.options.helo.empty() ? sys::HostName() : s.options.helo;
  Reply reply = Exchange(s, (lmtp ? "LHLO " : "EHLO ") + name);
  // A server from before ESMTP answers EHLO with 500 or 502; HELO then, with no extensions.
  if (!lmtp && reply.status == ReplyStatus::kReply && (reply.code == 500 || reply.code == 502)) {
    reply = Exchange(s, "HELO " + name);
  }
  if (!reply.positive()) return FailedBy(Step::kHello, reply, s.options.idle_limit);
  s.extensions = ParseExtensions(reply);
  return std::nullopt;
}

std::optional<Failure> UpgradeToTls(Session& s, const ServerAddress& where) {
  if (!s.extensions.starttls) {
    return Fail(Step::kStartTls, "The mail server does not offer STARTTLS.");
  }
  const Reply reply = Exchange(s, "STARTTLS");
  if (reply.code != 220) return FailedBy(Step::kStartTls, reply, s.options.idle_limit);
  // Bytes behind the 220 came before the handshake: a man in the middle could have put them
  // there to be read as the protected server's words.
  if (!net::Buffered(s.connection).empty()) {
    return Fail(Step::kStartTls, "The mail server sent more than its reply to STARTTLS.");
  }
  // Held here: the options only view it, and a conditional's value would die with the line.
  const std::string peer = where.path.empty() ? where.host : "localhost";
  const net::TlsOptions tls{peer, s.options.cafile, s.options.fingerprint};
  const net::TlsResult result = net::StartTls(s.connection, tls);
  if (result != net::TlsResult::kOk) {
    Failure f = Fail(Step::kStartTls, "The secure connection to the mail server failed.");
    f.tls = result;
    return f;
  }
  return Hello(s);
}

std::optional<Failure> Authenticate(Session& s) {
  const bool offered = std::find(s.extensions.auth.begin(), s.extensions.auth.end(), "PLAIN") !=
                       s.extensions.auth.end();
  if (!offered) return Fail(Step::kAuth, "The mail server does not offer AUTH PLAIN.");
  const std::string response = PlainResponse(s.options.user, s.options.password);
  Reply reply = Exchange(s, "AUTH PLAIN " + response);
  // A server that takes no initial response asks for it with an empty challenge.
  if (reply.code == 334) reply = Exchange(s, response);
  if (reply.code != 235) return FailedBy(Step::kAuth, reply, s.options.idle_limit);
  return std::nullopt;
}

std::optional<Failure> Greet(Session& s, const ServerAddress& where) {
  const Reply greeting = ReadReply(s.connection, s.line);
  if (greeting.code != 220) return FailedBy(Step::kGreeting, greeting, s.options.idle_limit);
  if (auto failed = Hello(s)) return failed;
  if (s.options.security == Security::kStartTls) {
    if (auto failed = UpgradeToTls(s, where)) return failed;
  }
  if (!s.options.user.empty()) return Authenticate(s);
  return std::nullopt;
}

}  // namespace

std::variant<Session, Failure> Open(const Options& options) {
  const auto where = CheckOptions(options);
  if (const auto* failed = std::get_if<Failure>(&where)) return *failed;
  const ServerAddress& address = std::get<ServerAddress>(where);
  auto reached = Reach(options, address);
  if (const auto* failed = std::get_if<Failure>(&reached)) return *failed;
  Session s;
  s.options = options;
  s.connection = net::MakeConnection(std::get<sys::Socket>(std::move(reached)), options.idle_limit);
  if (auto failed = Greet(s, address)) return *failed;
  return s;
}

}  // namespace nimbel::smtp
