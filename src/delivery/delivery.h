// Where fetched messages go: the mailbox file as received (replaced or appended to), each
// message un-stuffed with LF line ends into a Maildir, an mbox or a command's standard input,
// or each message as received to a mail server by SMTP or LMTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/choice.h"
#include "delivery/mailbox.h"
#include "net/tls.h"
#include "smtp/session.h"

namespace nimbel::delivery {

// The `delivery` value: empty is replace; "command" takes the rest of the value, which must not
// be empty; "smtp" HOST[:PORT] and "lmtp" HOST:PORT or /PATH take a server. Nothing for any
// other value.
[[nodiscard]] std::optional<DeliveryChoice> ParseDelivery(std::string_view value);
// The kind's word as the configuration spells it.
std::string_view DeliveryName(DeliveryKind kind);
// Whether `thefile` is where the kind writes (not so for a command or a mail server).
[[nodiscard]] bool WritesThefile(DeliveryKind kind);
// For a mail server: why its settings cannot be used (one sentence ending in "."); "" when
// they can, and for every other kind.
[[nodiscard]] std::string MailServerProblem(const DeliveryChoice& choice);
// For a mail server with AUTH: the password and its AUTH PLAIN response, to be masked wherever
// a reply is shown. Empty otherwise.
[[nodiscard]] std::vector<std::string> MailServerSecrets(const DeliveryChoice& choice);

// How long the delivery command may take for one message: the idle limit of the connection.
inline constexpr std::chrono::milliseconds kDeliveryCommandLimit{300'000};

// Why the delivery command did not take a message: its exit status, the signal that ended it,
// the error number of a start that failed, or the seconds after which it was ended.
struct CommandFailure {
  int status = 0;
  int signal = 0;
  int start_error = 0;
  int timed_out_after = 0;
};

// The message text of the kinds that un-stuff it, gathered one line at a time.
struct Unstuffer {
  std::string line;         // the line being received, without its end
  bool ended = false;       // its "." line has come: the message is whole
  bool in_header = true;    // mbox: before the empty line that ends the header
  std::string header;       // mbox: the header, held until its sender is known
  std::string return_path;  // mbox: the first Return-Path value
};

// Why the mail server did not take a message, or the session could not be opened.
struct MailServerFailure {
  std::string reply;              // the server's last reply line as received; "" for none
  std::string reason;             // Nimbel's own sentence, ending in "."
  bool may_have_arrived = false;  // lost after the "." before the reply: it may be there
  std::string accepted;           // LMTP: the recipients that took it anyway, ", " between
  net::TlsResult tls = net::TlsResult::kOk;  // STARTTLS: how the handshake ended
};

struct Delivery {
  bool opened = false;  // OpenDelivery has been asked (once, at the first accepted RETR)
  DeliveryChoice choice;
  std::string target;  // thefile
  Mailbox file{};      // the file written: the mailbox, a message's own, or the command's input
  Unstuffer message;
  std::int64_t mbox_start = 0;  // mbox: the file's size before this message
  std::uint32_t started = 0;    // messages begun, for unique Maildir names
  std::uint64_t message_bytes = 0;
  std::int32_t delivered = 0;  // messages that are durable where they went
  std::uint64_t delivered_bytes = 0;
  std::optional<CommandFailure> command_failure;
  // Past it the command is ended with its process group, and the message is not delivered.
  std::chrono::milliseconds command_limit = kDeliveryCommandLimit;
  std::optional<smtp::Session> mail_session;      // smtp, lmtp: open from the first message on
  std::optional<MailServerFailure> mail_failure;  // why the session or a message failed
};

// How one message ended: durable, cut short by the connection (not delivered, nothing of it
// kept by the kinds that un-stuff), the file failed (its status says why), the command
// refused it, or the mail server did not take it (`mail_failure` says why).
enum class MessageEnd { kDelivered, kIncomplete, kFileFailed, kCommandFailed, kMailServerFailed };

// Prepares the target once mail is found: replace creates or empties `thefile` exactly as the
// mailbox file always was; append and mbox open it for appending (created, mode 0600); maildir
// makes the directories it lacks; smtp and lmtp open the session to the mail server. A failure
// is in `delivery.file.status`, or the mail server's in `delivery.mail_failure`.
MailboxStatus OpenDelivery(Delivery& delivery);
// Starts one message (after its RETR was accepted).
MailboxStatus BeginMessage(Delivery& delivery);
// Takes message text as received from the server: dot-stuffed lines, CR LF ends, the "." line.
MailboxStatus DeliverText(Delivery& delivery, std::string_view bytes, LineEnd end);
// Ends one message; `whole` says its "." line was received. Counts it once it is durable.
[[nodiscard]] MessageEnd EndMessage(Delivery& delivery, bool whole);
// Before the QUIT that makes the server delete: everything on stable storage.
MailboxStatus SyncDelivery(Delivery& delivery);
// After the log-off: writes what is held and closes the file (or QUITs the mail server).
MailboxStatus CloseDelivery(Delivery& delivery);

// The screen's line on a command failure: "exit status 1", "signal 9", why it did not start,
// or that it did not end in time.
std::string CommandFailureText(const CommandFailure& failure);

}  // namespace nimbel::delivery
