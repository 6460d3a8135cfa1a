// The delivery: the mailbox file as received for replace and append; the un-stuffing of each
// message's lines, and the hand-over to the kind, for the others.
#include "retrieval/delivery.h"

#include <array>

#include "retrieval/delivery_kinds.h"
#include "sys/error.h"
#include "text/strings.h"

namespace nimbel::retrieval {
namespace {

// Held in the order of DeliveryKind: ParseDelivery casts a position here to a kind and
// DeliveryName indexes with the kind, so a new kind needs its word at the same place in both
// lists.
constexpr std::array<std::string_view, 5> kNames = {"replace", "append", "maildir", "mbox",
                                                    "command"};

// Splits the kinds in two: these keep the bytes of the wire, stuffed dots and CR LF included, in
// one file for the whole run; the others go through Unstuff and end each message by themselves.
bool AsReceived(const Delivery& d) {
  return d.choice.kind == DeliveryKind::kReplace || d.choice.kind == DeliveryKind::kAppend;
}

// mbox reads its last byte back, to know whether the file ends a line.
MailboxStatus OpenForAppending(Mailbox& file, const std::string& path, sys::OpenMode mode) {
  file.path = path;
  return TakeOpened(file, sys::Open(path, {.mode = mode}));
}

// One whole line as the server sent it, CR LF gone: the "." line ends the message, a leading
// "." of any other line is the stuffing.
MailboxStatus TakeLine(Delivery& d, Mailbox& file, std::string_view line) {
  // Anything after the "." line is dropped, so it cannot slip into the finished message.
  if (d.message.ended) return file.status;
  if (line == ".") {
    d.message.ended = true;
    return file.status;
  }
  // Must follow the test for ".": stripped first, a stuffed ".." would become "." and end the
  // message early. As it is, ".." gives "." and "..a" gives ".a".
  if (line.starts_with('.')) line.remove_prefix(1);
  // The one extra byte is the LF that replaces the line's CR LF.
  d.message_bytes += line.size() + 1;
  if (d.choice.kind == DeliveryKind::kMbox) return WriteMboxLine(d, file, line);
  static_cast<void>(AppendLine(file, line, LineEnd::kNone));
  return AppendLine(file, "\n", LineEnd::kNone);
}

// Cuts the received bytes into lines at each LF; a line's CR before it goes.
MailboxStatus Unstuff(Delivery& d, Mailbox& file, std::string_view bytes) {
  // Kept in the message's record between calls, so a line may arrive in pieces: "ab", then
  // "c\r\n", makes the one line "abc".
  std::string& line = d.message.line;
  while (!bytes.empty() && file.status.ok()) {
    const std::size_t lf = bytes.find('\n');
    line.append(bytes.substr(0, lf));
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
    // Looks at the gathered line, not at this piece, so a CR that ended the previous call still
    // goes when its LF opens the next.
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
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (!text::EqualNoCase(word, kNames[i])) continue;
    const auto kind = static_cast<DeliveryKind>(i);
    rest = text::StripSpaces(rest);
    // Only the command kind takes an argument, and it must have one: "command" alone and "append
    // x" are both rejected.
    if ((kind == DeliveryKind::kCommand) != !rest.empty()) return std::nullopt;
    return DeliveryChoice{kind, rest};
  }
  return std::nullopt;
}

std::string_view DeliveryName(DeliveryKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

MailboxStatus OpenDelivery(Delivery& d, Mailbox& file) {
  switch (d.choice.kind) {
    case DeliveryKind::kReplace:
      return CreateMailbox(file, d.target);
    case DeliveryKind::kAppend:
      return OpenForAppending(file, d.target, sys::OpenMode::kAppend);
    case DeliveryKind::kMbox:
      return OpenForAppending(file, d.target, sys::OpenMode::kReadAppend);
    case DeliveryKind::kMaildir:
      return MakeMaildir(file, d.target);
    case DeliveryKind::kCommand:
      return {};
  }
  return {};
}

MailboxStatus BeginMessage(Delivery& d, Mailbox& file) {
  // Clears the half-received line and the ended flag that a message cut short may have left
  // behind.
  d.message = {};
  d.message_bytes = 0;
  ++d.started;
  switch (d.choice.kind) {
    case DeliveryKind::kMaildir:
      return StartMaildirMessage(d, file);
    case DeliveryKind::kMbox:
      return StartMboxMessage(d, file);
    case DeliveryKind::kCommand:
      return StartCommandMessage(file);
    default:
      return file.status;
  }
}

MailboxStatus DeliverText(Delivery& d, Mailbox& file, std::string_view bytes, LineEnd end) {
  if (AsReceived(d)) {
    // Counts bytes as received: "ab" with its CR LF is 4 here, but 3 once un-stuffed.
    d.message_bytes += bytes.size() + (end == LineEnd::kCrLf ? 2 : 0);
    return AppendLine(file, bytes, end);
  }
  if (!Unstuff(d, file, bytes).ok() || end == LineEnd::kNone) return file.status;
  // The line end is fed in as text, so the line held so far is completed by the same cutting code.
  return Unstuff(d, file, "\r\n");
}

MessageEnd EndMessage(Delivery& d, Mailbox& file, bool whole) {
  MessageEnd end = whole ? MessageEnd::kDelivered : MessageEnd::kIncomplete;
  // Narrowed only after `end` is set: replace and append never set `ended`, so they must go by the
  // caller's word, while the other kinds also need the "." line seen by TakeLine.
  whole = whole && d.message.ended;
  switch (d.choice.kind) {
    case DeliveryKind::kMaildir:
      end = FinishMaildirMessage(file, d.target, whole);
      break;
    case DeliveryKind::kMbox:
      end = FinishMboxMessage(d, file, whole);
      break;
    case DeliveryKind::kCommand:
      end = FinishCommandMessage(d, file, whole);
      break;
    default:
      // A failed file outweighs both a whole and an incomplete message.
      if (!file.status.ok()) end = MessageEnd::kFileFailed;
  }
  if (end == MessageEnd::kDelivered) {
    ++d.delivered;
    d.delivered_bytes += d.message_bytes;
  }
  return end;
}

MailboxStatus SyncDelivery(Delivery& d, Mailbox& file) {
  // The kinds that un-stuff made each message durable as it ended.
  return AsReceived(d) ? SyncMailbox(file) : file.status;
}

MailboxStatus CloseDelivery(Delivery& d, Mailbox& file) {
  if (d.choice.kind == DeliveryKind::kReplace || file.file.valid()) return CloseMailbox(file);
  return file.status;
}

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

}  // namespace nimbel::retrieval
