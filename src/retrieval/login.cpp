// Logging in: the greeting, the TLS handshake (at once or after STLS), USER and PASS.
#include <string>
#include <string_view>

#include "console/pipe.h"
#include "net/tls.h"
#include "retrieval/capa.h"
#include "retrieval/dialogue.h"
#include "retrieval/pipeline.h"
#include "retrieval/reply.h"
#include "retrieval/sasl.h"
#include "retrieval/screen.h"
#include "retrieval/server_words.h"

namespace nimbel::retrieval {
namespace {

// The operator's one line on why a handshake failed.
std::string_view TlsFailureText(net::TlsResult result) {
  switch (result) {
    case net::TlsResult::kWrongName:
      return "|07The server's certificate is not for this host name.";
    case net::TlsResult::kFingerprintMismatch:
      return "|07The server's certificate does not match the fingerprint.";
    case net::TlsResult::kUntrusted:
      return "|07The server's certificate could not be verified.";
    default:
      return "|07The secure handshake with the server failed.";
  }
}

// STLS after the greeting; anything the server sent past its reply makes the handshake fail.
[[nodiscard]] bool UpgradeToTls(Dialogue& d, Cursor cursor) {
  if (Command(d, "STLS") == Answer::kOk) return SecureConnection(d, cursor);
  NoteFailure(d, Outcome::kSecure);
  if (cursor == Cursor::kMidLine) d.session.console.WriteLineEnd();
  ShowLines(d.session,
            {"|15Can |12NOT |15connect securely.", "|07The server refused to start TLS (STLS)."});
  return false;
}

}  // namespace

bool SecureConnection(Dialogue& d, Cursor cursor) {
  const Settings& st = d.session.settings;
  d.session.console.Flush();
  const auto result = net::StartTls(d.connection, {st.popserver, st.cafile, st.fingerprint});
  if (result == net::TlsResult::kOk) return true;
  NoteFailure(d, Outcome::kSecure, TlsFailureText(result).substr(3));  // without its colour
  if (cursor == Cursor::kMidLine) d.session.console.WriteLineEnd();
  ShowLines(d.session, {"|15Can |12NOT |15connect securely.", TlsFailureText(result)});
  return false;
}

bool LogIn(Dialogue& d) {
  Session& s = d.session;
  s.console.Flush();
  const bool greeted = ReadReply(d.connection, d.line).ok();
  if (greeted) ShowAt(s, kResultColumn, kConnectRow, "|15C|07onnected!");
  const Cursor cursor = greeted ? Cursor::kLineStart : Cursor::kMidLine;
  LearnCapabilities(d);
  if (s.settings.tls == TlsMode::kStartTls && !UpgradeToTls(d, cursor)) return false;
  if (s.settings.tls == TlsMode::kStartTls) LearnCapabilities(d);
  if (s.settings.auth != AuthMethod::kUser) {
    if (!Authenticate(d)) return false;
    if (!d.pipelining) LearnCapabilities(d);  // some servers list it only once logged in
    return true;
  }
  // A server that pipelines before the login gets the login and the count in one round trip.
  SendAhead(d, {"USER " + s.settings.logon, "PASS " + s.settings.password, "STAT"});
  s.console.MoveCursor(kStepColumn, kUserRow);
  console::PipeWrite(s.console, "|15S|07ending username|11... ");
  if (Command(d, "USER " + s.settings.logon) != Answer::kOk) {
    ExplainLoginRefusal(d, "|12BAD |15username.",
                        {"|07This is caused by mistyping your name.  Or",
                         "not having an account on the POP3 server in question"});
    return false;
  }
  ShowAt(s, kResultColumn, kUserRow, "|15A|07ccepted!");
  s.console.MoveCursor(kStepColumn, kPasswordRow);
  console::PipeWrite(s.console, "|15S|07ending password|11... ");
  if (Command(d, "PASS " + s.settings.password) != Answer::kOk) {
    ExplainLoginRefusal(d, "|12BAD |15Password.",
                        {"|07This is caused by mistyping your password."});
    return false;
  }
  ShowAt(s, kResultColumn, kPasswordRow, "|15A|07ccepted!");
  if (!d.pipelining) LearnCapabilities(d);  // some servers list it only once logged in
  return true;
}

}  // namespace nimbel::retrieval
