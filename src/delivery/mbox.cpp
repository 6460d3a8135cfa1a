// Delivery into an mbox: appended under flock, a "From " line before each message, body lines
// that could be taken for one quoted with ">" (the mboxrd rule).
#include <array>
#include <chrono>
#include <ctime>
#include <string>

#include "delivery/kinds.h"
#include "sys/clock.h"
#include "sys/lock.h"
#include "text/strings.h"

namespace nimbel::delivery {
namespace {

constexpr std::chrono::seconds kLockLimit{60};

MailboxStatus Fail(Mailbox& file, MailboxStep step, int err) {
  file.status = {step, err, {}};
  return file.status;
}

// A line that a reader would take for the start of a message once its ">" are counted off.
bool LooksLikeFromLine(std::string_view line) {
  const std::size_t quotes = line.find_first_not_of('>');
  return quotes != std::string_view::npos && line.substr(quotes).starts_with("From ");
}

// The address in a Return-Path value; the empty path "<>" and a missing one are the daemon's.
std::string Sender(std::string_view value) {
  std::string text = text::StripSpaces(value);
  if (text.starts_with('<')) text = text.substr(1, text.find('>') - 1);
  text = text.substr(0, text.find_first_of(" \t"));
  return text.empty() ? "MAILER-DAEMON" : text;
}

// "From sender Thu Dec 24 09:15:02 2026": the time of delivery in asctime form, local time.
std::string FromLine(const Delivery& d) {
  const sys::LocalTime local = sys::LocalTimeOf(std::time(nullptr));
  char when[32] = {};
  std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local.fields);
  return "From " + Sender(d.message.return_path) + " " + when + "\n";
}

void NoteReturnPath(Unstuffer& m, std::string_view line) {
  constexpr std::string_view kName = "return-path:";
  if (!m.return_path.empty() || line.size() < kName.size()) return;
  if (text::EqualNoCase(line.substr(0, kName.size()), kName)) {
    m.return_path = std::string(line.substr(kName.size()));
  }
}

// The "From " line and the header held so far go out; the rest of the message follows them.
MailboxStatus WriteHeader(Delivery& d, Mailbox& file) {
  d.message.in_header = false;
  static_cast<void>(AppendLine(file, FromLine(d), LineEnd::kNone));
  const MailboxStatus status = AppendLine(file, d.message.header, LineEnd::kNone);
  d.message.header.clear();
  return status;
}

// Unlocks, and takes back whatever of this message reached the file.
MessageEnd TakeBack(Delivery& d, Mailbox& file) {
  file.pending.clear();
  const int err = sys::Truncate(file.file, static_cast<std::uint64_t>(d.mbox_start));
  if (err != 0 && file.status.ok()) static_cast<void>(Fail(file, MailboxStep::kWriting, err));
  sys::Unlock(file.file);
  return file.status.ok() ? MessageEnd::kIncomplete : MessageEnd::kFileFailed;
}

// Whether the file's last byte ends a line; an empty file needs no line end either.
bool EndsALine(const sys::File& file, std::int64_t size, int& err) {
  if (size == 0) return true;
  std::array<char, 1> last{};
  const sys::ReadResult got = sys::ReadAt(file, static_cast<std::uint64_t>(size - 1), last);
  err = got.error;
  return got.size == 1 && last[0] == '\n';
}

}  // namespace

MailboxStatus StartMboxMessage(Delivery& d, Mailbox& file) {
  if (!file.status.ok()) return file.status;
  // A reader that holds the lock for ever must not hold the session with it.
  const sys::Locked lock = sys::LockWithin(file.file, sys::Deadline::After(kLockLimit));
  if (lock.state != sys::LockState::kHeld) return Fail(file, MailboxStep::kWriting, lock.error);
  const sys::InfoResult found = sys::InfoOf(file.file);
  if (found.error != 0) return Fail(file, MailboxStep::kWriting, found.error);
  d.mbox_start = static_cast<std::int64_t>(found.info.size);
  int err = 0;
  // A last line without its end would take the next "From " line into the message before it.
  if (!EndsALine(file.file, d.mbox_start, err)) {
    if (err != 0) return Fail(file, MailboxStep::kWriting, err);
    static_cast<void>(AppendLine(file, "\n\n", LineEnd::kNone));
  }
  return file.status;
}

MailboxStatus WriteMboxLine(Delivery& d, Mailbox& file, std::string_view line) {
  Unstuffer& m = d.message;
  if (m.in_header && line.empty()) {
    if (WriteHeader(d, file).ok()) static_cast<void>(AppendLine(file, "\n", LineEnd::kNone));
    return file.status;
  }
  if (m.in_header) {
    NoteReturnPath(m, line);
    if (LooksLikeFromLine(line)) m.header += '>';
    m.header.append(line).append("\n");
    return file.status;
  }
  if (LooksLikeFromLine(line)) static_cast<void>(AppendLine(file, ">", LineEnd::kNone));
  static_cast<void>(AppendLine(file, line, LineEnd::kNone));
  return AppendLine(file, "\n", LineEnd::kNone);
}

MessageEnd FinishMboxMessage(Delivery& d, Mailbox& file, bool whole) {
  if (!whole || !file.status.ok()) return TakeBack(d, file);
  if (d.message.in_header) static_cast<void>(WriteHeader(d, file));
  static_cast<void>(AppendLine(file, "\n", LineEnd::kNone));
  if (!SyncMailbox(file).ok()) return TakeBack(d, file);
  sys::Unlock(file.file);
  return MessageEnd::kDelivered;
}

}  // namespace nimbel::delivery
