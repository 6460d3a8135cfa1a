// One message's transaction: the envelope (pipelined when offered), the text, the "." and the
// replies that decide whether the server took it.
#include <string>
#include <utility>

#include "net/duplex.h"
#include "net/tls.h"
#include "smtp/envelope.h"
#include "smtp/session.h"
#include "smtp/words.h"

namespace nimbel::smtp {
namespace {

// One line of the envelope without its CR LF, kept with its step so that Judge can tell what the
// reply answers.
struct Command {
  std::string text;
  Step step;
  std::string recipient;  // kRecipient: whose
};

// A configured sender wins even when it is unusable: it then becomes the null sender "<>", and the
// Return-Path is not consulted.
std::string MailCommand(const Session& s) {
  const std::string sender = s.options.sender ? UsableAddress(*s.options.sender, true).value_or("")
                                              : ReturnPathOf(s.message);
  std::string mail = "MAIL FROM:<" + sender + ">";
  // Transact appends the "." line only later, so the declared size leaves it out.
  if (s.extensions.size) mail += " SIZE=" + std::to_string(s.message.size());
  if (s.extensions.eight_bit_mime && s.text.eight_bit) mail += " BODY=8BITMIME";
  return mail;
}

// The order is the protocol's: RSET clears what an undelivered message may have left, and DATA
// comes last, which SendEnvelope relies on when it abandons the connection.
std::vector<Command> EnvelopeCommands(const Session& s) {
  std::vector<Command> commands;
  if (s.reset_first) commands.push_back({"RSET", Step::kReset, ""});
  commands.push_back({MailCommand(s), Step::kSender, ""});
  for (const std::string& recipient : s.options.recipients) {
    const std::string address = UsableAddress(recipient, false).value_or(recipient);
    commands.push_back({"RCPT TO:<" + address + ">", Step::kRecipient, address});
  }
  commands.push_back({"DATA", Step::kData, ""});
  return commands;
}

std::string RefusalReason(const Command& command) {
  switch (command.step) {
    case Step::kReset:
      return "The mail server refused to reset the transaction.";
    case Step::kSender:
      return "The mail server refused the sender.";
    case Step::kRecipient:
      return "The mail server refused the recipient " + command.recipient + ".";
    case Step::kData:
      return "The mail server refused to take the message.";
    default:
      return "The mail server refused the message.";
  }
}

// The common shape of every failure here. Callers that fail without having asked the server pass
// an empty reply.
MessageResult Refused(Verdict verdict, Step step, const Reply& reply, std::string reason) {
  MessageResult result;
  result.verdict = verdict;
  result.failure.step = step;
  result.failure.code = reply.code;
  result.failure.reply = reply.last();
  result.failure.reason = std::move(reason);
  return result;
}

// The connection dropped without QUIT: a server in DATA discards what it has of the message.
void Abandon(Session& s) {
  // The flag keeps Close from sending QUIT, and eof makes Transact answer a later message with
  // kNotSent instead of writing to a closed socket.
  s.abandoned = true;
  s.connection.tls.reset();
  s.connection.socket.Reset();
  s.connection.eof = true;
}

// One reply of the envelope group judged: a failure, or nothing when it is what was asked.
std::optional<MessageResult> Judge(Session& s, const Command& command, const Reply& reply) {
  // No proper reply means the outcome is kNotSent rather than kRefused: the text has not gone out
  // yet at this stage.
  if (reply.status != ReplyStatus::kReply) {
    return Refused(Verdict::kNotSent, command.step, reply,
                   ReplyReason(reply, s.options.idle_limit));
  }
  // DATA needs exactly 354, the go-ahead for the text; another positive code would not mean that
  // the server is waiting for it.
  const bool good = command.step == Step::kData ? reply.code == 354 : reply.positive();
  if (good) return std::nullopt;
  return Refused(Verdict::kRefused, command.step, reply, RefusalReason(command));
}

// Sends the envelope and DATA, all at once when the server pipelines (RFC 2920), and reads
// every reply in order. Nothing when DATA's 354 came and all before it were positive.
std::optional<MessageResult> SendEnvelope(Session& s) {
  // A single refused recipient fails the whole message, for the text is sent only when this
  // returns nothing.
  const std::vector<Command> commands = EnvelopeCommands(s);
  const bool ahead = s.extensions.pipelining;
  for (const Command& command : commands) {
    if (ahead) net::QueueText(s.connection, command.text + "\r\n");
  }
  std::optional<MessageResult> failed;
  for (const Command& command : commands) {
    if (!ahead) net::QueueText(s.connection, command.text + "\r\n");
    const Reply reply = ReadReply(s.connection, s.line);
    auto judged = Judge(s, command, reply);
    // The first failure is the one reported. When pipelining, the loop reads on after it, because
    // each command already sent still has a reply coming that would otherwise be taken for the
    // answer to a later command.
    if (!failed) failed = std::move(judged);
    // Without pipelining the loop stops at the first failure, so DATA is never sent after a
    // refusal.
    if (reply.status != ReplyStatus::kReply || (failed && !ahead)) break;
    // A pipelined DATA taken after a refused recipient must not carry the message.
    if (failed && command.step == Step::kData && reply.code == 354) Abandon(s);
  }
  return failed;
}

// The replies after the ".": one, or for LMTP one for each recipient in order.
MessageResult ReadVerdict(Session& s) {
  // With LMTP, replies of 250, 550 and 250 for a, b and c give kRefused with b's reason and
  // accepted holding a and c. A second refusal changes nothing: the first one's reply and reason
  // stay.
  const bool lmtp = s.options.protocol == Protocol::kLmtp;
  const std::size_t count = lmtp ? s.options.recipients.size() : 1;
  MessageResult result;
  result.verdict = Verdict::kDelivered;
  for (std::size_t i = 0; i < count; ++i) {
    const Reply reply = ReadReply(s.connection, s.line);
    const std::string& recipient = s.options.recipients[i];
    if (reply.status != ReplyStatus::kReply) {
      // The list is taken out before result is overwritten, so the recipients that already have
      // the message are still known. A lost connection also replaces an earlier refusal as the
      // verdict.
      const auto accepted = std::move(result.accepted);
      result =
          Refused(Verdict::kLost, Step::kMessage, reply, ReplyReason(reply, s.options.idle_limit));
      result.accepted = accepted;
      return result;
    }
    if (reply.positive()) {
      result.accepted.push_back(recipient);
    } else if (result.verdict == Verdict::kDelivered) {
      const auto accepted = std::move(result.accepted);
      std::string reason = lmtp ? "The mail server refused the message for " + recipient + "."
                                : "The mail server refused the message.";
      result = Refused(Verdict::kRefused, Step::kMessage, reply, std::move(reason));
      result.accepted = accepted;
    }
  }
  // The list is left only for an LMTP message that some recipients may have and others not; with
  // plain SMTP the single reply covers them all.
  if (result.verdict == Verdict::kDelivered || !lmtp) result.accepted.clear();
  return result;
}

// Refusals that can be decided without the server. Nothing has been sent at this point, so the
// session stays usable for the next message.
std::optional<MessageResult> RefusedHere(const Session& s) {
  if (s.text.too_long) {
    return Refused(Verdict::kRefused, Step::kMessage, {},
                   "A line of the message is longer than 998 octets, which the mail server "
                   "does not take.");
  }
  // A limit of 0 means the server named none. With a limit of 1000, a message of 1000 octets goes
  // out and one of 1001 is refused.
  const std::uint64_t limit = s.extensions.size_limit;
  if (s.extensions.size && limit > 0 && s.message.size() > limit) {
    return Refused(Verdict::kRefused, Step::kMessage, {},
                   "The message has " + std::to_string(s.message.size()) +
                       " octets, more than the mail server's limit of " + std::to_string(limit) +
                       ".");
  }
  return std::nullopt;
}

MessageResult Transact(Session& s) {
  if (auto refused = RefusedHere(s)) return *refused;
  if (s.connection.eof) {
    return Refused(Verdict::kNotSent, Step::kSender, {},
                   "The connection to the mail server has ended.");
  }
  if (auto failed = SendEnvelope(s)) return *failed;
  // The text must already end with CR LF for the "." to stand on a line of its own; EndMessage
  // comes here only once the text is marked as ended.
  s.message.append(".\r\n");
  net::SendText(s.connection, s.message);
  return ReadVerdict(s);
}

}  // namespace

// Both go together: the converter's state describes the text gathered so far, and a leftover from
// the last message would carry into this one.
void BeginMessage(Session& s) {
  s.text = {};
  s.message.clear();
}

void Write(Session& s, std::string_view text) { AppendSmtpText(s.text, text, s.message); }

MessageResult EndMessage(Session& s) {
  // An incomplete message is stopped before any command goes out, so the server never sees part of
  // it.
  if (!s.text.ended) {
    return Refused(Verdict::kIncomplete, Step::kMessage, {},
                   "The message did not come whole from the POP3 server.");
  }
  // Counted before Transact adds the "." line, so the figure matches the one given as SIZE.
  const std::uint64_t octets = s.message.size();
  MessageResult result = Transact(s);
  result.octets = octets;
  // Any verdict but kDelivered may leave a transaction open at the server, so the next envelope
  // starts with RSET; a delivery turns that off again.
  s.reset_first = result.verdict != Verdict::kDelivered;
  s.message.clear();
  return result;
}

// QUIT goes out only on a connection that is still whole, and its reply is read but not judged,
// since the verdicts are already given. The socket is closed after TLS has ended, as TLS runs over
// it.
void Close(Session& s) {
  if (!s.abandoned && !s.connection.eof && s.connection.socket.valid()) {
    net::QueueText(s.connection, "QUIT\r\n");
    static_cast<void>(ReadReply(s.connection, s.line));
  }
  net::EndTls(s.connection);
  s.connection.socket.Reset();
  s.connection.eof = true;
}

}  // namespace nimbel::smtp
