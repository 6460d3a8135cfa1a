// The POP3 session from socket start-up to log-off: resolving and connecting here, the
// login and the transfer in their own files.
#include "retrieval/session.h"

#include <string>
#include <string_view>

#include "console/pipe.h"
#include "net/address.h"
#include "net/connect.h"
#include "net/resolve.h"
#include "retrieval/dialogue.h"
#include "retrieval/screen.h"
#include "sys/sockets.h"

namespace nimbel::retrieval {
namespace {

constexpr std::string_view kBanner = "|12N|04im|12B|04el  |07ver: |151.0 |07by: |15Tamsworth";

[[nodiscard]] bool Resolve(Session& s, net::AddressList& addresses) {
  s.console.ClearScreen();
  Show(s, kBanner);
  s.console.WriteLineEnd();
  Show(s, "|12A|04ttempting |12t|04o |12r|04esolve |09pop3 |12h|04ost|07...");
  s.console.Flush();
  if (net::ResolveHost(s.settings.popserver, addresses, std::chrono::seconds(s.connect_limit)))
    return true;
  s.console.WriteLineEnd();
  Show(s, "|12ERROR! |15Can't resolve pop3 host!");
  return false;
}

[[nodiscard]] bool Connect(Session& s, const net::AddressList& addresses, sys::Socket& sock) {
  s.console.ClearScreen();
  Show(s, kBanner);
  s.console.MoveCursor(kStepColumn, kConnectRow);
  console::PipeWrite(s.console, "|15C|07onnecting to |11");
  s.console.Write(s.settings.popserver);
  console::PipeWrite(s.console, "...");
  s.console.Flush();
  sock = net::ConnectFirst(addresses, PortOf(s.settings), std::chrono::seconds(s.connect_limit));
  if (sock.valid()) return true;
  s.console.WriteLineEnd();
  ShowLines(
      s, {"|15Can |12NOT |15connect.", "|07This error is caused by your POP3 server being down or",
          "|07maybe a spelling mistake.  Another reason could be the",
          "|07BBS's internet connection dropped."});
  return false;
}

// A session that ended before there was a dialogue.
SessionResult Stopped(Session& s, Outcome outcome, std::string_view why) {
  runtime::LogEvent(
      s.log, std::string(outcome == Outcome::kResolve ? "failure resolve: " : "failure connect: ") +
                 s.settings.popserver + ": " + std::string(why));
  return {.failure = std::nullopt, .outcome = outcome};
}

// The address that answered, as the socket knows it.
void LogConnected(Session& s, const sys::Socket& sock) {
  if (s.log == nullptr) return;
  const auto peer = sys::PeerAddress(sock);
  if (!peer) return;
  runtime::LogEvent(s.log, "connected " + net::AddressText(*peer) + " port " +
                               std::to_string(PortOf(s.settings)));
}

SessionResult ResultOf(const Dialogue& d) {
  SessionResult result{.failure = std::nullopt,
                       .outcome = d.outcome,
                       .delivered = d.delivery.delivered,
                       .delivered_bytes = d.delivery.delivered_bytes};
  if (d.failure) {
    result.failure = d.failure;
  } else if (!d.mailbox.status.ok()) {
    result.failure = MailboxFailure(d.mailbox);
  }
  return result;
}

}  // namespace

SessionResult RunSession(Session& session) {
  net::AddressList addresses;
  if (!Resolve(session, addresses)) return Stopped(session, Outcome::kResolve, "host not found");
  sys::Socket sock;
  if (!Connect(session, addresses, sock)) {
    return Stopped(session, Outcome::kConnect, "no connection");
  }
  LogConnected(session, sock);
  Dialogue dialogue{.session = session,
                    .connection = net::MakeConnection(std::move(sock), session.idle_limit)};
  if (session.settings.tls == TlsMode::kImplicit && !SecureConnection(dialogue, Cursor::kMidLine)) {
    return ResultOf(dialogue);
  }
  if (LogIn(dialogue)) {
    runtime::LogEvent(session.log, "logged in");
    CountAndRetrieve(dialogue);
  }
  return ResultOf(dialogue);
}

}  // namespace nimbel::retrieval
