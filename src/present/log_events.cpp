// The log's lines for the dialogue's events.
#include "present/log_events.h"

#include "present/server_words.h"
#include "text/text.h"

namespace nimbel::present {
namespace {

using retrieval::Fault;
using retrieval::Step;

// The word for the part of the run a failed step belongs to.
std::string_view PartOf(Step step) {
  switch (step) {
    case Step::kResolve:
      return "resolve";
    case Step::kConnect:
    case Step::kGreeting:
      return "connect";
    case Step::kTls:
    case Step::kStls:
      return "tls";
    case Step::kUser:
    case Step::kPass:
    case Step::kAuth:
      return "login";
    case Step::kLogOff:
      return "logoff";
    case Step::kDeliver:
      return "delivery";
    default:
      return "retrieval";
  }
}

// What the log says of a failure that carries no reply of the server's.
std::string WhyOf(const retrieval::Failure& f, std::string_view popserver) {
  const std::string message = text::NumberToText(f.message);
  switch (f.fault) {
    case Fault::kNotFound:
      return std::string(popserver) + ": host not found";
    case Fault::kNoAnswer:
      return std::string(popserver) + ": no connection";
    case Fault::kSilent:
      return std::string(f.detail);
    case Fault::kTls:
      return std::string(TlsFailureWords(f.tls));
    case Fault::kNoCount:
      return "the count is not a number of messages";
    case Fault::kCutShort:
      return "message " + message + " cut short";
    case Fault::kCommand:
      return "message " + message + ": " + std::string(f.detail);
    case Fault::kNotOffered:
      return "the server does not offer " + std::string(f.subject) + " (it offers " +
             std::string(f.detail) + ")";
    default:
      if (f.step == Step::kGreeting) return "the server closed before its greeting";
      return "no reply, the connection closed";
  }
}

// The mail server's reply, or Nimbel's reason when it gave none, and what else is known.
std::string MailServerWords(const retrieval::Failure& f) {
  std::string words(f.reply.empty() ? f.detail : f.reply);
  if (f.tls != net::TlsResult::kOk) words.append(" ").append(TlsFailureWords(f.tls));
  if (f.fault == Fault::kMailServerLost) words += " (it may have arrived)";
  if (!f.subject.empty()) words.append("; delivered for ").append(f.subject);
  return words;
}

}  // namespace

LogEvents::LogEvents(runtime::LogFile* log, std::string_view popserver)
    : log_(log), popserver_(popserver) {}

void LogEvents::Failed(const retrieval::Failure& f) {
  const std::string head = "failure " + std::string(PartOf(f.step)) + ": ";
  // Onlynew's state or listing: the run ends with no list of what is new.
  if (f.step == Step::kState || f.step == Step::kListIds) {
    return runtime::LogEvent(log_, head + "no list of new messages");
  }
  if (f.fault == Fault::kMailServer || f.fault == Fault::kMailServerLost) {
    const std::string message = "message " + text::NumberToText(f.message) + ": ";
    return runtime::LogEvent(log_, head + message, MailServerWords(f));
  }
  if (!f.reply.empty()) return runtime::LogEvent(log_, head, f.reply);
  runtime::LogEvent(log_, head + WhyOf(f, popserver_));
}

void LogEvents::Connected(std::string_view address, std::uint16_t port) {
  runtime::LogEvent(log_, "connected " + std::string(address) + " port " + std::to_string(port));
}

void LogEvents::Counted(const retrieval::Count& count) {
  const std::string total = text::NumberToText(count.total);
  if (count.fresh) {
    return runtime::LogEvent(log_, "count " + std::string(count.shown) + " new of " + total);
  }
  if (count.total == 0) return runtime::LogEvent(log_, "count 0: no new mail");
  runtime::LogEvent(log_, "count " + std::string(count.shown));
}

void LogEvents::Noticed(retrieval::Notice notice, std::string_view) {
  if (notice == retrieval::Notice::kLoggedIn) runtime::LogEvent(log_, "logged in");
}

void LogEvents::MessageDelivered(std::int32_t number, std::uint64_t bytes) {
  if (log_ == nullptr) return;  // a line per message is not worth building for nobody
  runtime::LogEvent(
      log_, "message " + text::NumberToText(number) + " " + std::to_string(bytes) + " bytes");
}

}  // namespace nimbel::present
