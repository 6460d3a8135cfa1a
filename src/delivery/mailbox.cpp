// Mailbox file writes: gathered into blocks, so a message costs a few writes, not two per line.
#include "delivery/mailbox.h"

#include <array>
#include <string>

#include "sys/error.h"

namespace nimbel::delivery {
namespace {

// Bytes handed over at once from this size on are written at once rather than gathered.
constexpr std::size_t kLargePiece = kMailboxBlock / 4;

MailboxStatus Fail(Mailbox& mailbox, MailboxStep step, int err) {
  mailbox.status = {step, err, {}};
  return mailbox.status;
}

MailboxStatus WriteParts(Mailbox& mailbox, const std::array<std::string_view, 3>& parts) {
  const int err = sys::WriteAll(mailbox.file.native(), parts);
  return err == 0 ? MailboxStatus{} : Fail(mailbox, MailboxStep::kWriting, err);
}

const char* StepText(MailboxStep step) {
  switch (step) {
    case MailboxStep::kCreating:
      return "creating ";
    case MailboxStep::kSaving:
      return "saving ";
    case MailboxStep::kClosing:
      return "closing ";
    default:
      return "writing ";
  }
}

}  // namespace

MailboxStatus CreateMailbox(Mailbox& mailbox, std::string_view path) {
  mailbox.path = std::string(path);
  mailbox.pending.reserve(kMailboxBlock);
  return TakeOpened(mailbox, sys::Open(mailbox.path, {.mode = sys::OpenMode::kReplace}));
}

MailboxStatus TakeOpened(Mailbox& mailbox, sys::Opened opened) {
  if (!opened.error.ok()) {
    mailbox.status = {MailboxStep::kCreating, opened.error.number, opened.error.refused};
    return mailbox.status;
  }
  mailbox.file = std::move(opened.file);
  return {};
}

MailboxStatus AppendLine(Mailbox& mailbox, std::string_view bytes, LineEnd line_end) {
  if (!mailbox.status.ok()) return mailbox.status;
  const std::string_view end = line_end == LineEnd::kCrLf ? "\r\n" : "";
  if (bytes.size() < kLargePiece &&
      mailbox.pending.size() + bytes.size() + end.size() < kMailboxBlock) {
    mailbox.pending.append(bytes).append(end);
    return {};
  }
  // A whole block, or a piece large enough to be one: written from where the bytes lie, not
  // copied together first.
  const MailboxStatus status = WriteParts(mailbox, {mailbox.pending, bytes, end});
  mailbox.pending.clear();
  return status;
}

MailboxStatus FlushMailbox(Mailbox& mailbox) {
  if (!mailbox.status.ok() || mailbox.pending.empty()) return mailbox.status;
  const MailboxStatus status = WriteParts(mailbox, {mailbox.pending, {}, {}});
  mailbox.pending.clear();
  return status;
}

MailboxStatus SyncMailbox(Mailbox& mailbox) {
  if (!FlushMailbox(mailbox).ok()) return mailbox.status;
  if (const int err = sys::Sync(mailbox.file); err != 0) {
    return Fail(mailbox, MailboxStep::kSaving, err);
  }
  return {};
}

MailboxStatus CloseMailbox(Mailbox& mailbox) {
  if (!FlushMailbox(mailbox).ok()) return mailbox.status;
  if (const int err = sys::Close(mailbox.file); err != 0) {
    return Fail(mailbox, MailboxStep::kClosing, err);
  }
  return {};
}

runtime::Failure MailboxFailure(const Mailbox& mailbox) {
  const auto& [step, err, refused] = mailbox.status;
  const std::string place = StepText(step) + mailbox.path;
  // A named pipe, a device or a directory is no mailbox, as for a file of another user.
  if (refused) return {runtime::kAccessDenied, place, sys::ReasonText({0, refused})};
  if (err == sys::kNothingWritten) return {runtime::kShortWrite, place, "short write"};
  // With a create a missing name can only be a missing directory on the way.
  if (step == MailboxStep::kCreating && sys::IsNotFound(err)) {
    return {runtime::kPathNotFound, place, sys::ErrorText(err)};
  }
  // Whatever stops the data reaching the disk is a write failure.
  if (step == MailboxStep::kSaving) return {runtime::kShortWrite, place, sys::ErrorText(err)};
  return runtime::SystemFailureOf(err, place, runtime::Direction::kWrite);
}

}  // namespace nimbel::delivery
