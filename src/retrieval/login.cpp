// Logging in: the greeting, the TLS handshake (at once or after STLS), USER and PASS.
#include "net/tls.h"
#include "retrieval/capa.h"
#include "retrieval/dialogue.h"
#include "retrieval/reply.h"
#include "retrieval/sasl.h"

namespace nimbel::retrieval {
namespace {

// The greeting: a refusing one lets the login's own step say no, as it always has; none at all
// means there is no POP3 session, which the outcome says.
void ReadGreeting(Dialogue& d) {
  d.events.Waiting();
  const Reply greeting = ReadReply(d.connection, d.line);
  if (!d.line.text().empty()) Told(d, Step::kGreeting);
  if (greeting.ok()) return d.events.Succeeded(Step::kGreeting);
  if (greeting.status == ReplyStatus::kClosed && d.line.text().empty()) {
    FailWithoutReply(d, Step::kGreeting);
  }
}

// STLS after the greeting; anything the server sent past its reply makes the handshake fail.
[[nodiscard]] bool UpgradeToTls(Dialogue& d) {
  if (Command(d, "STLS") == Answer::kOk) {
    Told(d, Step::kStls);
    return SecureConnection(d);
  }
  FailOnReply(d, Step::kStls);
  return false;
}

// USER and PASS; a server that pipelines gets both at once, but nothing that needs the login
// goes before its reply (a server may drop what it read ahead while it switches to the mail).
[[nodiscard]] bool LogInWithPassword(Dialogue& d) {
  const bool ahead = d.capa.pipelining;
  d.events.Begun(Step::kUser);
  Queue(d, "USER " + d.options.logon);
  if (ahead) Queue(d, "PASS " + d.options.password);
  if (!Send(d) || NextReply(d) != Answer::kOk) {
    FailOnReply(d, Step::kUser);
    return false;
  }
  Told(d, Step::kUser);
  d.events.Succeeded(Step::kUser);
  d.events.Begun(Step::kPass);
  if (!ahead) Queue(d, "PASS " + d.options.password);
  if (!Send(d) || NextReply(d) != Answer::kOk) {
    FailOnReply(d, Step::kPass);
    return false;
  }
  Told(d, Step::kPass);
  d.events.Succeeded(Step::kPass);
  return true;
}

}  // namespace

bool SecureConnection(Dialogue& d) {
  const Options& st = d.options;
  d.events.Waiting();
  // Only a check reports what the handshake showed.
  net::TlsReport report;
  net::TlsReport* const asked = d.mode == Mode::kCheck ? &report : nullptr;
  const auto result = net::StartTls(d.connection, {st.popserver, st.cafile, st.fingerprint}, asked);
  if (asked != nullptr) d.events.Secured(result, report);
  if (result == net::TlsResult::kOk) return true;
  d.broken = true;
  Fail(d, {.step = Step::kTls, .fault = Fault::kTls, .tls = result});
  return false;
}

bool LogIn(Dialogue& d) {
  ReadGreeting(d);
  LearnCapabilities(d, CapaStage::kGreeting);
  if (d.options.tls == TlsMode::kStartTls) {
    if (!UpgradeToTls(d)) return false;
    LearnCapabilities(d, CapaStage::kStls);
  }
  // A server that offers it then sends messages as stored, not rewritten for an old client; a
  // refusal changes nothing.
  if (d.options.utf8 && d.capa.utf8) static_cast<void>(Command(d, "UTF8"));
  const bool logged_in =
      d.options.auth == AuthMethod::kUser ? LogInWithPassword(d) : Authenticate(d);
  if (!logged_in) return false;
  // Some servers list PIPELINING only once logged in.
  LearnCapabilities(d, CapaStage::kLogin);
  d.events.Noticed(Notice::kLoggedIn, {});
  return true;
}

}  // namespace nimbel::retrieval
