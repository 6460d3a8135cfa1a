// The POP3 session from socket start-up to log-off: resolving and connecting here, the
// login and the transfer in their own files.
#include "retrieval/session.h"

#include <sys/socket.h>

#include <string_view>

#include "console/pipe.h"
#include "net/connect.h"
#include "net/platform.h"
#include "net/resolve.h"
#include "retrieval/dialogue.h"
#include "retrieval/screen.h"

namespace nimbel::retrieval {
namespace {

constexpr std::string_view kBanner = "|12N|04im|12B|04el  |07ver: |151.0 |07by: |15Tamsworth";

[[nodiscard]] bool Resolve(Session& s, sockaddr_in& address) {
  s.console.ClearScreen();
  Show(s, kBanner);
  s.console.WriteLineEnd();
  Show(s, "|12A|04ttempting |12t|04o |12r|04esolve |09pop3 |12h|04ost|07...");
  s.console.Flush();
  if (net::ResolveHost(s.settings.popserver, address)) return true;
  s.console.WriteLineEnd();
  Show(s, "|12ERROR! |15Can't resolve pop3 host!");
  return false;
}

[[nodiscard]] bool Connect(Session& s, sockaddr_in& address, net::Fd& sock) {
  s.console.ClearScreen();
  Show(s, kBanner);
  s.console.MoveCursor(kStepColumn, kConnectRow);
  console::PipeWrite(s.console, "|15C|07onnecting to |11");
  s.console.Write(s.settings.popserver);
  console::PipeWrite(s.console, "...");
  sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  address.sin_family = AF_INET;
  address.sin_port = net::PortToNetwork(PortOf(s.settings));
  s.console.Flush();
  if (net::ConnectWithin(sock, address, s.connect_limit) == 0) return true;
  s.console.WriteLineEnd();
  ShowLines(
      s, {"|15Can |12NOT |15connect.", "|07This error is caused by your POP3 server being down or",
          "|07maybe a spelling mistake.  Another reason could be the",
          "|07BBS's internet connection dropped."});
  return false;
}

}  // namespace

SessionResult RunSession(Session& session) {
  net::sock_init();
  sockaddr_in address{};
  if (!Resolve(session, address)) return {};
  net::Fd sock;
  if (!Connect(session, address, sock)) return {};
  Dialogue dialogue{
      session, net::MakeConnection(std::move(sock), session.idle_limit), {}, {}, false, {}};
  if (session.settings.tls == TlsMode::kImplicit && !SecureConnection(dialogue, Cursor::kMidLine)) {
    return {};
  }
  if (LogIn(dialogue)) CountAndRetrieve(dialogue);
  if (dialogue.mailbox.status.ok()) return {};
  return {MailboxFailure(dialogue.mailbox)};
}

}  // namespace nimbel::retrieval
