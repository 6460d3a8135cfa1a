// Delivery into an mbox: appended under flock, a "From " line before each message, body lines
// that could be taken for one quoted with ">" (the mboxrd rule).
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "retrieval/delivery_kinds.h"
#include "text/strings.h"

namespace nimbel::retrieval {
namespace {

constexpr std::chrono::seconds kLockLimit{60};

MailboxStatus Fail(Mailbox& file, MailboxStep step, int err) {
  file.status = {step, err};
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
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char when[32] = {};
  std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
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
  if (::ftruncate(file.fd.get(), d.mbox_start) != 0 && file.status.ok()) {
    static_cast<void>(Fail(file, MailboxStep::kWriting, errno));
  }
  ::flock(file.fd.get(), LOCK_UN);
  return file.status.ok() ? MessageEnd::kIncomplete : MessageEnd::kFileFailed;
}

// Takes the file's lock, waiting at most `limit` for another program to let it go: a reader
// that holds it for ever must not hold the session with it. False with errno set.
bool LockWithin(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int err = errno;
    if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= end) {
      errno = err;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

MailboxStatus StartMboxMessage(Delivery& d, Mailbox& file) {
  if (!file.status.ok()) return file.status;
  if (!LockWithin(file.fd.get(), kLockLimit)) return Fail(file, MailboxStep::kWriting, errno);
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0) return Fail(file, MailboxStep::kWriting, errno);
  d.mbox_start = info.st_size;
  return {};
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
  ::flock(file.fd.get(), LOCK_UN);
  return MessageEnd::kDelivered;
}

}  // namespace nimbel::retrieval
