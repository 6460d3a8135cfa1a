// The check's report: each event one line, the server's words written literally.
#include "present/check_report.h"

#include "console/pipe.h"
#include "present/server_words.h"
#include "retrieval/sasl.h"
#include "text/strings.h"
#include "text/text.h"

namespace nimbel::present {
namespace {

using retrieval::Fault;
using retrieval::Step;

// Wide enough for any reply line (512) and any certificate name; never cut in practice.
constexpr std::size_t kValueWidth = 4096;

std::string_view TlsWord(retrieval::TlsMode tls) {
  switch (tls) {
    case retrieval::TlsMode::kImplicit:
      return "yes";
    case retrieval::TlsMode::kStartTls:
      return "starttls";
    default:
      return "plain";
  }
}

std::string_view AuthWord(retrieval::AuthMethod auth) {
  switch (auth) {
    case retrieval::AuthMethod::kPlain:
      return "plain";
    case retrieval::AuthMethod::kXoauth2:
      return "xoauth2";
    case retrieval::AuthMethod::kOauthBearer:
      return "oauthbearer";
    default:
      return "user";
  }
}

// Serves as the label of the printed line: one run can ask for CAPA several times, and the server
// may list other things after STLS or the login.
std::string_view StageText(retrieval::CapaStage stage) {
  switch (stage) {
    case retrieval::CapaStage::kStls:
      return "CAPA after STLS";
    case retrieval::CapaStage::kLogin:
      return "CAPA after the login";
    default:
      return "CAPA after the greeting";
  }
}

std::string_view AttemptWords(net::AttemptEnd end) {
  switch (end) {
    case net::AttemptEnd::kConnected:
      return " connected in ";
    case net::AttemptEnd::kFailed:
      return " failed after ";
    default:
      return " given up after ";
  }
}

// What a failure says beyond its step.
std::string FailureWords(const retrieval::Failure& f) {
  // kSilent does not come here, because Failed() words it itself; a fault without a case falls
  // back to the detail the dialogue gave.
  switch (f.fault) {
    case Fault::kRefused:
      return "refused: " + std::string(f.reply);
    case Fault::kClosed:
      return "no reply, the connection closed";
    case Fault::kNotFound:
      return "the name does not resolve";
    case Fault::kNoAnswer:
      return "no address answered";
    case Fault::kTls:
      return "refused: " + std::string(TlsFailureWords(f.tls));
    case Fault::kNoCount:
      return "no number of messages";
    case Fault::kNotOffered:
      return "not offered; the server offers " + std::string(f.detail);
    case Fault::kBadState:
      return std::string(f.subject) + ": " + std::string(f.detail);
    case Fault::kSystem:
      return "cannot read " + std::string(f.subject);
    default:
      return std::string(f.detail);
  }
}

}  // namespace

// Rounds to the nearest tenth in whole numbers: adding 50 before dividing by 100 turns 12345
// microseconds into 123 tenths, "12.3 ms", and 12350 into 124, "12.4 ms".
std::string MillisText(std::chrono::microseconds took) {
  const auto tenths = (took.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
}

CheckReport::CheckReport(console::Console& console, const retrieval::Options& options)
    : console_(console), options_(options) {}

// Only the value is written literally. The label goes through the colour markup, so it has to be
// the program's own text; a server's words belong in the value.
void CheckReport::Line(std::string_view label, std::string_view value) {
  console::PipeWrite(console_, "|07" + std::string(label) + ": |15");
  console_.Write(PrintableText(value, kValueWidth));  // literally: a "|" is no colour code
  console_.WriteLineEnd();
}

// Differs from Line() in the value's colour alone. Plain output loses that mark, so the words
// themselves must say that something failed.
void CheckReport::Bad(std::string_view label, std::string_view value) {
  console::PipeWrite(console_, "|07" + std::string(label) + ": |12");
  console_.Write(PrintableText(value, kValueWidth));
  console_.WriteLineEnd();
}

// Names a step for its reply (Replied) and for its failure (Failed, End), so both carry the same
// label. Needs options_ because the AUTH label includes the mechanism.
std::string CheckReport::LabelOf(Step step) const {
  switch (step) {
    case Step::kResolve:
      return "Address";
    case Step::kConnect:
      return "Connect";
    case Step::kTls:
      return "TLS";
    case Step::kStls:
      return "STLS";
    case Step::kGreeting:
      return "Greeting";
    case Step::kUser:
      return "USER";
    case Step::kPass:
      return "PASS";
    case Step::kAuth:
      return "AUTH " + std::string(retrieval::MechanismName(options_.auth));
    case Step::kCount:
      return "STAT";
    case Step::kState:
      return "State file";
    case Step::kListIds:
      return "UIDL";
    case Step::kLogOff:
      return "QUIT";
    default:
      return "Transfer";
  }
}

void CheckReport::Begun(Step step) {
  if (step == Step::kResolve) {
    const std::string port = std::to_string(retrieval::PortOf(options_));
    Line("Check", options_.popserver + " port " + port + ", tls " +
                      std::string(TlsWord(options_.tls)) + ", auth " +
                      std::string(AuthWord(options_.auth)));
  }
  // The login opens with USER or with AUTH; PASS is left out because it follows USER and would
  // repeat the line.
  if (step == Step::kUser || step == Step::kAuth) {
    Line("Login", options_.logon + " (auth " + std::string(AuthWord(options_.auth)) + ")");
  }
}

void CheckReport::Succeeded(Step step) {
  if (step == Step::kListIds) Line("UIDL", "works");
}

// Keeps the first failure for End(): when PASS fails and QUIT fails after it, both get a line, but
// the result names PASS.
void CheckReport::Failed(const retrieval::Failure& failure) {
  if (!failed_) failed_ = failure.step;
  const std::string words =
      failure.fault == Fault::kSilent ? "no reply, the server was silent" : FailureWords(failure);
  Bad(LabelOf(failure.step), words);
}

void CheckReport::Connected(std::string_view address, std::uint16_t port) {
  Line("Connected", std::string(address) + " port " + std::to_string(port));
}

// Tests whether fresh is present, not its value: 0 new messages still print ", 0 new", while an
// unknown number leaves the part out. An empty size prints as "?".
void CheckReport::Counted(const retrieval::Count& count) {
  std::string text = text::NumberToText(count.total) + " messages, " +
                     (count.size.empty() ? "?" : std::string(count.size)) + " octets";
  if (count.fresh) text += ", " + text::NumberToText(*count.fresh) + " new";
  Line("Count", text);
}

void CheckReport::Noticed(retrieval::Notice notice, std::string_view subject) {
  if (notice == retrieval::Notice::kOtherAccount) {
    Line("State file", std::string(subject) + " is another account's: every message is new");
  }
  // Written as a failure but not stored in failed_, so by itself it does not become the step named
  // in the result.
  if (notice == retrieval::Notice::kNoIds) Bad("UIDL", "does not work: " + std::string(subject));
}

void CheckReport::Waiting() { console_.Flush(); }

void CheckReport::Resolved(std::span<const std::string> addresses) {
  for (const auto& address : addresses) Line("Address", address);
}

void CheckReport::Attempted(const retrieval::Attempt& attempt) {
  Line("Attempt", std::string(attempt.address) + std::string(AttemptWords(attempt.end)) +
                      MillisText(attempt.took));
}

void CheckReport::Replied(Step step, std::string_view reply) { Line(LabelOf(step), reply); }

void CheckReport::Listed(const retrieval::CapaList& capa) {
  const std::string_view label = StageText(capa.stage);
  // A CAPA without a list returns before the flags change, so what an earlier list said still
  // counts in End().
  if (!capa.listed) {
    return Line(label,
                "none (" + (capa.reply.empty() ? "no reply" : std::string(capa.reply)) + ")");
  }
  asked_ = true;
  // Starts afresh with each list, while offered_ stays true once set: PIPELINING in the first list
  // but not in the next ends as offered_ true and last_listed_ false.
  last_listed_ = false;
  for (const auto& line : capa.lines) {
    // Taking the first word off changes the string, so a copy is split and the whole line is
    // printed.
    std::string rest = line;
    if (text::EqualNoCase(text::TakeToken(' ', rest), "PIPELINING")) last_listed_ = true;
    Line(label, line);
  }
  offered_ = offered_ || last_listed_;
}

void CheckReport::Chain(const net::TlsReport& report) {
  for (std::size_t i = 0; i < report.chain.size(); ++i) {
    const net::CertificateText& cert = report.chain[i];
    const std::string head = "Certificate " + std::to_string(i + 1) + " ";
    Line(head + "subject", cert.subject);
    Line(head + "issuer", cert.issuer);
    Line(head + "valid", cert.not_before + " to " + cert.not_after);
    Line(head + "names", cert.names.empty() ? "none" : cert.names);
  }
}

void CheckReport::Verdict(net::TlsResult result, const net::TlsReport& report) {
  // Without a certificate there is nothing to give a verdict on.
  if (report.chain.empty()) return;
  // When a fingerprint is set, the line says that kOk rests on it, lest the reader take it for a
  // checked chain.
  if (result == net::TlsResult::kOk) {
    return Line("Verified",
                options_.fingerprint.empty() ? "yes" : "by the fingerprint (chain not checked)");
  }
  if (result == net::TlsResult::kFingerprintMismatch) {
    return Bad("Verified", "no: the certificate does not match the fingerprint");
  }
  Bad("Verified", "no: " + (report.verify_error.empty() ? std::string(TlsFailureWords(result))
                                                        : report.verify_error));
}

// Each part is written only when the report holds it, so a handshake that broke off early shows as
// much as was learnt.
void CheckReport::Secured(net::TlsResult result, const net::TlsReport& report) {
  if (!report.protocol.empty()) Line("TLS", report.protocol + ", " + report.cipher);
  if (!report.error.empty()) Bad("TLS error", report.error);
  Chain(report);
  Verdict(result, report);
  if (!report.fingerprint.empty()) Line("Fingerprint", report.fingerprint);
}

void CheckReport::Timed(retrieval::Timing what, std::chrono::microseconds took) {
  switch (what) {
    case retrieval::Timing::kResolve:
      return Line("Look-up", MillisText(took));
    case retrieval::Timing::kRoundTrip:
      return Line("Round trip", MillisText(took) + " (NOOP)");
    default:
      // Held for End(), which prints it near the close; if this time has not arrived by then, the
      // line reads "0.0 ms".
      whole_ = took;
  }
}

// Call after the dialogue, whose events fill the fields read here. asked_ keeps "no list was seen"
// apart from "a list without PIPELINING".
void CheckReport::End(int code) {
  if (!asked_) {
    Line("Pipelining", "not known (no CAPA list)");
  } else if (!offered_) {
    Line("Pipelining", "not offered");
  } else {
    Line("Pipelining", options_.pipelining && last_listed_ ? "offered, used"
                                                           : "offered, not used (pipelining no)");
  }
  Line("Time", MillisText(whole_));
  if (code == 0) return Line("Result", "every step worked");
  // If the code is nonzero but no step was recorded, the line blames "the run". With PASS in
  // failed_ and code 2 it reads "PASS failed (exit code 2)".
  const std::string step = failed_ ? LabelOf(*failed_) : "the run";
  Bad("Result", step + " failed (exit code " + std::to_string(code) + ")");
}

// Does not write the closing lines: the caller passes the exit code to report.End() once this has
// returned.
retrieval::SessionResult RunCheck(const retrieval::Options& options, CheckReport& report) {
  const retrieval::DialogueSetup setup{.options = options, .mode = retrieval::Mode::kCheck};
  return retrieval::RunDialogue(setup, report);
}

}  // namespace nimbel::present
