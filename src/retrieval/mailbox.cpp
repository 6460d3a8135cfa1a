// Mailbox file writes: gathered into blocks, so a message costs a few writes, not two per line.
#include "retrieval/mailbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/runtime.h"

namespace nimbel::retrieval {
namespace {

void WriteAll(Mailbox& mailbox) {
  std::string_view rest = mailbox.pending;
  while (!rest.empty()) {
    const ssize_t n = ::write(mailbox.fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) runtime::SystemFailure(errno, "writing " + mailbox.path);
    if (n == 0)
      runtime::RuntimeError(runtime::kShortWrite, "writing " + mailbox.path, "short write");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  mailbox.pending.clear();
}

}  // namespace

void CreateMailbox(Mailbox& mailbox, std::string_view path) {
  mailbox.path = std::string(path);
  mailbox.pending.reserve(kMailboxBlock * 2);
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
  mailbox.pending.append(bytes);
  if (line_end) mailbox.pending.append("\r\n");
  if (mailbox.pending.size() >= kMailboxBlock) WriteAll(mailbox);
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
