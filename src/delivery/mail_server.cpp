// Delivery to a mail server by SMTP or LMTP: one session per run, each message as received,
// delivered only at the server's 250 after its ".".
#include <utility>
#include <variant>

#include "delivery/kinds.h"
#include "smtp/plain.h"

namespace nimbel::delivery {
namespace {

MailServerFailure FailureOf(const smtp::Failure& f) {
  MailServerFailure failure;
  failure.reply = f.reply;
  failure.reason = f.reason;
  failure.tls = f.tls;
  return failure;
}

std::string Joined(const std::vector<std::string>& recipients) {
  std::string joined;
  for (const std::string& recipient : recipients) {
    if (!joined.empty()) joined += ", ";
    joined += recipient;
  }
  return joined;
}

}  // namespace

smtp::Options MailServerOptions(const DeliveryChoice& choice) {
  const MailServerChoice& m = choice.mail_server;
  smtp::Options o;
  o.protocol = choice.kind == DeliveryKind::kLmtp ? smtp::Protocol::kLmtp : smtp::Protocol::kSmtp;
  o.server = m.server;
  o.recipients = m.recipients;
  o.sender = m.sender;
  o.helo = m.helo;
  o.security = m.starttls ? smtp::Security::kStartTls : smtp::Security::kPlain;
  // The POP3 server's fingerprint cannot pin another server: only the trust store is shared.
  o.cafile = m.cafile;
  o.user = m.user;
  o.password = m.password;
  return o;
}

std::vector<std::string> MailServerSecrets(const DeliveryChoice& choice) {
  const MailServerChoice& m = choice.mail_server;
  if (m.user.empty() && m.password.empty()) return {};
  return {m.password, smtp::PlainResponse(m.user, m.password)};
}

MailboxStatus OpenMailServer(Delivery& d, Mailbox& file) {
  auto opened = smtp::Open(MailServerOptions(d.choice));
  if (auto* failed = std::get_if<smtp::Failure>(&opened)) {
    d.mail_failure = FailureOf(*failed);
  } else {
    d.mail_session.emplace(std::get<smtp::Session>(std::move(opened)));
  }
  return file.status;
}

MailboxStatus BeginMailServerMessage(Delivery& d, Mailbox& file) {
  if (d.mail_session) smtp::BeginMessage(*d.mail_session);
  return file.status;
}

MailboxStatus WriteMailServerText(Delivery& d, Mailbox& file, std::string_view bytes, LineEnd end) {
  if (!d.mail_session) return file.status;
  smtp::Write(*d.mail_session, bytes);
  if (end == LineEnd::kCrLf) smtp::Write(*d.mail_session, "\r\n");
  return file.status;
}

MessageEnd FinishMailServerMessage(Delivery& d, Mailbox&, bool whole) {
  if (!whole) return MessageEnd::kIncomplete;  // the POP3 side's failure: nothing is sent
  if (!d.mail_session) return MessageEnd::kMailServerFailed;
  const smtp::MessageResult result = smtp::EndMessage(*d.mail_session);
  if (result.verdict == smtp::Verdict::kDelivered) return MessageEnd::kDelivered;
  MailServerFailure failure = FailureOf(result.failure);
  failure.may_have_arrived = result.verdict == smtp::Verdict::kLost;
  failure.accepted = Joined(result.accepted);
  d.mail_failure = std::move(failure);
  return MessageEnd::kMailServerFailed;
}

MailboxStatus CloseMailServer(Delivery& d, Mailbox& file) {
  if (d.mail_session) smtp::Close(*d.mail_session);
  d.mail_session.reset();
  return file.status;
}

}  // namespace nimbel::delivery
