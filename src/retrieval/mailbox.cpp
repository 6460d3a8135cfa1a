// Mailbox file writes: gathered into blocks, so a message costs a few writes, not two per line.
#include "retrieval/mailbox.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace nimbel::retrieval {
namespace {

// Bytes handed over at once from this size on are written at once rather than gathered.
constexpr std::size_t kLargePiece = kMailboxBlock / 4;

MailboxStatus Fail(Mailbox& mailbox, MailboxStep step, int err) {
  mailbox.status = {step, err};
  return mailbox.status;
}

// Writes the parts in order, with as few system calls as the file takes them in.
MailboxStatus WriteParts(Mailbox& mailbox, const std::array<std::string_view, 3>& parts) {
  std::array<iovec, 3> iov{};
  std::size_t count = 0;
  for (const std::string_view part : parts) {
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = iov.data();
  while (count > 0) {
    const ssize_t n = ::writev(mailbox.fd.get(), next, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(mailbox, MailboxStep::kWriting, errno);
    if (n == 0) return Fail(mailbox, MailboxStep::kWriting, 0);
    auto written = static_cast<std::size_t>(n);
    for (; count > 0 && written >= next->iov_len; --count) written -= (next++)->iov_len;
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return {};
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
  const int fd = ::open(mailbox.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(mailbox, MailboxStep::kCreating, errno);
  mailbox.fd.reset(fd);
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
  if (::fsync(mailbox.fd.get()) != 0) return Fail(mailbox, MailboxStep::kSaving, errno);
  return {};
}

MailboxStatus CloseMailbox(Mailbox& mailbox) {
  if (!FlushMailbox(mailbox).ok()) return mailbox.status;
  // After EINTR the descriptor is gone on Linux; only a real error may mean lost data.
  if (::close(mailbox.fd.release()) != 0 && errno != EINTR) {
    return Fail(mailbox, MailboxStep::kClosing, errno);
  }
  return {};
}

runtime::Failure MailboxFailure(const Mailbox& mailbox) {
  const auto [step, err] = mailbox.status;
  const std::string place = StepText(step) + mailbox.path;
  if (err == 0) return {runtime::kShortWrite, place, "short write"};
  // With O_CREAT a missing name can only be a missing directory on the way.
  if (step == MailboxStep::kCreating && err == ENOENT) {
    return {runtime::kPathNotFound, place, "No such file or directory"};
  }
  // Whatever stops the data reaching the disk is a write failure.
  if (step == MailboxStep::kSaving) return {runtime::kShortWrite, place, std::strerror(err)};
  return runtime::SystemFailureOf(err, place, runtime::Direction::kWrite);
}

}  // namespace nimbel::retrieval
