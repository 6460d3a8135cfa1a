// The mailbox file: created or emptied when mail is found, written in blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <optional>

#include "runtime/runtime.h"
#include "sys/files.h"

namespace nimbel::delivery {

inline constexpr std::size_t kMailboxBlock = 64 * 1024;

// The call that failed on the mailbox file.
enum class MailboxStep { kNone, kCreating, kWriting, kSaving, kClosing };

// The first failure on the file: none, or the step and its error number (sys::kNothingWritten
// when a write took nothing), or the kind of a file that is not a regular one.
struct [[nodiscard]] MailboxStatus {
  MailboxStep failed = MailboxStep::kNone;
  int err = 0;
  std::optional<sys::FileKind> refused;
  bool ok() const { return failed == MailboxStep::kNone; }
};

// Whether a delivered piece ends its line, so that CR LF is written after it.
enum class LineEnd { kNone, kCrLf };

struct Mailbox {
  sys::File file;
  std::string path;
  std::string pending;   // delivered bytes not yet written
  MailboxStatus status;  // once failed, every later call does nothing and answers it again
};

// Opens `path` read-write without a lock and without blocking, created (mode 0600) or emptied;
// anything but a regular file (a named pipe, a device) is refused.
MailboxStatus CreateMailbox(Mailbox& mailbox, std::string_view path);
// Adds a delivered line's bytes, and CR LF for kCrLf; writes whole blocks.
MailboxStatus AppendLine(Mailbox& mailbox, std::string_view bytes, LineEnd end);
// Writes everything added so far.
MailboxStatus FlushMailbox(Mailbox& mailbox);
// Keeps the open file as the mailbox's, or the failure of its open as its status.
MailboxStatus TakeOpened(Mailbox& mailbox, sys::Opened opened);
// Writes everything and puts it on stable storage.
MailboxStatus SyncMailbox(Mailbox& mailbox);
// Writes everything and closes the file.
MailboxStatus CloseMailbox(Mailbox& mailbox);

// The runtime error report for the mailbox's failure: its code, place and reason text.
runtime::Failure MailboxFailure(const Mailbox& mailbox);

}  // namespace nimbel::delivery
