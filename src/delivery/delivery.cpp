// The delivery: the message as received for replace, append and a mail server; the
// un-stuffing of each message's lines, and the hand-over to the kind, for the others.
#include "delivery/delivery.h"

#include <algorithm>
#include <array>
#include <variant>

#include "delivery/kinds.h"
#include "smtp/options.h"
#include "sys/error.h"
#include "text/strings.h"

namespace nimbel::delivery {
namespace {

// mbox reads its last byte back, to know whether the file ends a line.
MailboxStatus OpenForAppending(Mailbox& file, const std::string& path, sys::OpenMode mode) {
  file.path = path;
  return TakeOpened(file, sys::Open(path, {.mode = mode}));
}

MailboxStatus OpenReplace(Delivery& d, Mailbox& file) { return CreateMailbox(file, d.target); }
MailboxStatus OpenAppend(Delivery& d, Mailbox& file) {
  return OpenForAppending(file, d.target, sys::OpenMode::kAppend);
}
MailboxStatus OpenMbox(Delivery& d, Mailbox& file) {
  return OpenForAppending(file, d.target, sys::OpenMode::kReadAppend);
}
MailboxStatus OpenMaildir(Delivery& d, Mailbox& file) { return MakeMaildir(file, d.target); }
MailboxStatus OpenNothing(Delivery&, Mailbox& file) { return file.status; }

MailboxStatus BeginCommandMessage(Delivery&, Mailbox& file) { return StartCommandMessage(file); }

// The kinds that write the message as received: what ended it is the file's state.
MessageEnd EndAsReceived(Delivery&, Mailbox& file, bool whole) {
  if (!file.status.ok()) return MessageEnd::kFileFailed;
  return whole ? MessageEnd::kDelivered : MessageEnd::kIncomplete;
}
MessageEnd EndMaildirMessage(Delivery& d, Mailbox& file, bool whole) {
  return FinishMaildirMessage(file, d.target, whole);
}

// Writes one un-stuffed line and its LF.
MailboxStatus WriteLfLine(Delivery&, Mailbox& file, std::string_view line) {
  static_cast<void>(AppendLine(file, line, LineEnd::kNone));
  return AppendLine(file, "\n", LineEnd::kNone);
}

// The kinds that write into `thefile`: the file's own close, which replace always needs (it
// empties the file even when no message came).
MailboxStatus CloseFile(Delivery& d, Mailbox& file) {
  if (d.choice.kind == DeliveryKind::kReplace || file.file.valid()) return CloseMailbox(file);
  return file.status;
}
MailboxStatus SyncFile(Delivery&, Mailbox& file) { return SyncMailbox(file); }
// Each message was made durable as it ended.
MailboxStatus SyncedAlready(Delivery&, Mailbox& file) { return file.status; }

MailboxStatus AppendText(Delivery&, Mailbox& file, std::string_view bytes, LineEnd end) {
  return AppendLine(file, bytes, end);
}

// What the rest of the `delivery` value is.
enum class Rest { kNothing, kCommand, kServer };

// One delivery kind: a new one is one row here and the functions it names.
struct Kind {
  DeliveryKind kind;
  std::string_view word;  // as the configuration spells it
  Rest rest;              // a command or a server must not be empty
  // Written as received (dot-stuffed, CR LF) by `text`; else each message is un-stuffed, with
  // LF line ends, and handed to `line`.
  bool as_received;
  MailboxStatus (*open)(Delivery&, Mailbox&);   // once, at the first accepted RETR
  MailboxStatus (*begin)(Delivery&, Mailbox&);  // null: nothing to do
  MailboxStatus (*text)(Delivery&, Mailbox&, std::string_view, LineEnd);  // as received only
  MailboxStatus (*line)(Delivery&, Mailbox&, std::string_view);           // un-stuffed only
  MessageEnd (*end)(Delivery&, Mailbox&, bool whole);
  MailboxStatus (*sync)(Delivery&, Mailbox&);   // before the QUIT that deletes
  MailboxStatus (*close)(Delivery&, Mailbox&);  // after the log-off
};

constexpr std::array<Kind, 7> kKinds{{
    {DeliveryKind::kReplace, "replace", Rest::kNothing, true, OpenReplace, nullptr, AppendText,
     nullptr, EndAsReceived, SyncFile, CloseFile},
    {DeliveryKind::kAppend, "append", Rest::kNothing, true, OpenAppend, nullptr, AppendText,
     nullptr, EndAsReceived, SyncFile, CloseFile},
    {DeliveryKind::kMaildir, "maildir", Rest::kNothing, false, OpenMaildir, StartMaildirMessage,
     nullptr, WriteLfLine, EndMaildirMessage, SyncedAlready, CloseFile},
    {DeliveryKind::kMbox, "mbox", Rest::kNothing, false, OpenMbox, StartMboxMessage, nullptr,
     WriteMboxLine, FinishMboxMessage, SyncedAlready, CloseFile},
    {DeliveryKind::kCommand, "command", Rest::kCommand, false, OpenNothing, BeginCommandMessage,
     nullptr, WriteLfLine, FinishCommandMessage, SyncedAlready, CloseFile},
    // Durable at the server's 250, so there is nothing to sync.
    {DeliveryKind::kSmtp, "smtp", Rest::kServer, true, OpenMailServer, BeginMailServerMessage,
     WriteMailServerText, nullptr, FinishMailServerMessage, SyncedAlready, CloseMailServer},
    {DeliveryKind::kLmtp, "lmtp", Rest::kServer, true, OpenMailServer, BeginMailServerMessage,
     WriteMailServerText, nullptr, FinishMailServerMessage, SyncedAlready, CloseMailServer},
}};

const Kind& KindOf(const Delivery& d) { return kKinds[static_cast<std::size_t>(d.choice.kind)]; }

bool AsReceived(const Delivery& d) { return KindOf(d).as_received; }

// One whole line as the server sent it, CR LF gone: the "." line ends the message, a leading
// "." of any other line is the stuffing.
MailboxStatus TakeLine(Delivery& d, Mailbox& file, std::string_view line) {
  if (d.message.ended) return file.status;
  if (line == ".") {
    d.message.ended = true;
    return file.status;
  }
  if (line.starts_with('.')) line.remove_prefix(1);
  d.message_bytes += line.size() + 1;
  return KindOf(d).line(d, file, line);
}

// Cuts the received bytes into lines at each LF; a line's CR before it goes.
MailboxStatus Unstuff(Delivery& d, Mailbox& file, std::string_view bytes) {
  std::string& line = d.message.line;
  while (!bytes.empty() && file.status.ok()) {
    const std::size_t lf = bytes.find('\n');
    line.append(bytes.substr(0, lf));
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
    if (line.ends_with('\r')) line.pop_back();
    static_cast<void>(TakeLine(d, file, line));
    line.clear();
  }
  return file.status;
}

}  // namespace

std::optional<DeliveryChoice> ParseDelivery(std::string_view value) {
  std::string rest(value);
  const std::string word = text::TakeToken(' ', rest);
  if (word.empty()) return DeliveryChoice{};
  const auto* row = std::find_if(kKinds.begin(), kKinds.end(), [&word](const Kind& k) {
    return text::EqualNoCase(word, k.word);
  });
  if (row == kKinds.end()) return std::nullopt;
  rest = text::StripSpaces(rest);
  if ((row->rest == Rest::kNothing) != rest.empty()) return std::nullopt;
  if (row->rest != Rest::kServer) return DeliveryChoice{row->kind, rest};
  DeliveryChoice choice{.kind = row->kind};
  choice.mail_server.server = rest;
  if (!smtp::ParseServer(rest, MailServerOptions(choice).protocol)) return std::nullopt;
  return choice;
}

std::string_view DeliveryName(DeliveryKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].word;
}

bool WritesThefile(DeliveryKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].rest == Rest::kNothing;
}

std::string MailServerProblem(const DeliveryChoice& choice) {
  if (kKinds[static_cast<std::size_t>(choice.kind)].rest != Rest::kServer) return {};
  const auto checked = smtp::CheckOptions(MailServerOptions(choice));
  if (const auto* failed = std::get_if<smtp::Failure>(&checked)) return failed->reason;
  return {};
}

MailboxStatus OpenDelivery(Delivery& d) { return KindOf(d).open(d, d.file); }

MailboxStatus BeginMessage(Delivery& d) {
  Mailbox& file = d.file;
  d.message = {};
  d.message_bytes = 0;
  ++d.started;
  const Kind& kind = KindOf(d);
  return kind.begin == nullptr ? file.status : kind.begin(d, file);
}

MailboxStatus DeliverText(Delivery& d, std::string_view bytes, LineEnd end) {
  Mailbox& file = d.file;
  if (AsReceived(d)) {
    d.message_bytes += bytes.size() + (end == LineEnd::kCrLf ? 2 : 0);
    return KindOf(d).text(d, file, bytes, end);
  }
  if (!Unstuff(d, file, bytes).ok() || end == LineEnd::kNone) return file.status;
  return Unstuff(d, file, "\r\n");
}

MessageEnd EndMessage(Delivery& d, bool whole) {
  // The kinds that un-stuff know the message whole only once its "." line came.
  if (!AsReceived(d)) whole = whole && d.message.ended;
  const MessageEnd end = KindOf(d).end(d, d.file, whole);
  if (end == MessageEnd::kDelivered) {
    ++d.delivered;
    d.delivered_bytes += d.message_bytes;
  }
  return end;
}

MailboxStatus SyncDelivery(Delivery& d) { return KindOf(d).sync(d, d.file); }

MailboxStatus CloseDelivery(Delivery& d) { return KindOf(d).close(d, d.file); }

std::string CommandFailureText(const CommandFailure& failure) {
  if (failure.start_error != 0) {
    return "it could not be started: " + sys::ErrorText(failure.start_error);
  }
  if (failure.timed_out_after > 0) {
    return "it did not end within " + std::to_string(failure.timed_out_after) + " seconds";
  }
  if (failure.signal != 0) return "it was ended by signal " + std::to_string(failure.signal);
  return "it exited with status " + std::to_string(failure.status);
}

}  // namespace nimbel::delivery
