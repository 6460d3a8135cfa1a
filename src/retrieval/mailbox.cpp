// Mailbox file writes: gathered into blocks, so a message costs a few writes, not two per line.
#include "retrieval/mailbox.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/runtime.h"

namespace nimbel::retrieval {
namespace {

// Bytes handed over at once from this size on are written at once rather than gathered.
constexpr std::size_t kLargePiece = kMailboxBlock / 4;

// Writes the parts in order, with as few system calls as the file takes them in.
void WriteParts(Mailbox& mailbox, const std::array<std::string_view, 3>& parts) {
  std::array<iovec, 3> iov{};
  std::size_t count = 0;
  for (const std::string_view part : parts) {
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = iov.data();
  while (count > 0) {
    const ssize_t n = ::writev(mailbox.fd.get(), next, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) runtime::SystemFailure(errno, "writing " + mailbox.path);
    if (n == 0)
      runtime::RuntimeError(runtime::kShortWrite, "writing " + mailbox.path, "short write");
    auto written = static_cast<std::size_t>(n);
    for (; count > 0 && written >= next->iov_len; --count) written -= (next++)->iov_len;
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
}

void WriteAll(Mailbox& mailbox) {
  WriteParts(mailbox, {mailbox.pending, {}, {}});
  mailbox.pending.clear();
}

}  // namespace

void CreateMailbox(Mailbox& mailbox, std::string_view path) {
  mailbox.path = std::string(path);
  mailbox.pending.reserve(kMailboxBlock);
  const int fd = ::open(mailbox.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // With O_CREAT a missing name can only be a missing directory on the way.
    const int err = errno;
    if (err == ENOENT) {
      runtime::RuntimeError(runtime::kPathNotFound, "creating " + mailbox.path,
                            "No such file or directory");
    }
    runtime::SystemFailure(err, "creating " + mailbox.path);
  }
  mailbox.fd.reset(fd);
}

void AppendLine(Mailbox& mailbox, std::string_view bytes, bool line_end) {
  const std::string_view end = line_end ? "\r\n" : "";
  if (bytes.size() < kLargePiece &&
      mailbox.pending.size() + bytes.size() + end.size() < kMailboxBlock) {
    mailbox.pending.append(bytes).append(end);
    return;
  }
  // A whole block, or a piece large enough to be one: written from where the bytes lie, not
  // copied together first.
  WriteParts(mailbox, {mailbox.pending, bytes, end});
  mailbox.pending.clear();
}

void FlushMailbox(Mailbox& mailbox) {
  if (!mailbox.pending.empty()) WriteAll(mailbox);
}

void SyncMailbox(Mailbox& mailbox) {
  FlushMailbox(mailbox);
  if (::fsync(mailbox.fd.get()) != 0) {
    runtime::RuntimeError(runtime::kShortWrite, "saving " + mailbox.path, std::strerror(errno));
  }
}

void CloseMailbox(Mailbox& mailbox) {
  FlushMailbox(mailbox);
  // After EINTR the descriptor is gone on Linux; only a real error may mean lost data.
  if (::close(mailbox.fd.release()) != 0 && errno != EINTR) {
    runtime::SystemFailure(errno, "closing " + mailbox.path);
  }
}

}  // namespace nimbel::retrieval
