// The mailbox file: created or emptied when mail is found, written in blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/fd.h"
#include "runtime/runtime.h"

namespace nimbel::retrieval {

inline constexpr std::size_t kMailboxBlock = 64 * 1024;

// The call that failed on the mailbox file.
enum class MailboxStep { kNone, kCreating, kWriting, kSaving, kClosing };

// The first failure on the file: none, or the step and its errno (0 when a write took nothing).
struct [[nodiscard]] MailboxStatus {
  MailboxStep failed = MailboxStep::kNone;
  int err = 0;
  bool ok() const { return failed == MailboxStep::kNone; }
};

// Whether a delivered piece ends its line, so that CR LF is written after it.
enum class LineEnd { kNone, kCrLf };

struct Mailbox {
  net::Fd fd;
  std::string path;
  std::string pending;   // delivered bytes not yet written
  MailboxStatus status;  // once failed, every later call does nothing and answers it again
};

// Opens `path` read-write without a lock, created (mode 0600) or emptied.
MailboxStatus CreateMailbox(Mailbox& mailbox, std::string_view path);
// Adds a delivered line's bytes, and CR LF for kCrLf; writes whole blocks.
MailboxStatus AppendLine(Mailbox& mailbox, std::string_view bytes, LineEnd end);
// Writes everything added so far.
MailboxStatus FlushMailbox(Mailbox& mailbox);
// Writes everything and puts it on stable storage.
MailboxStatus SyncMailbox(Mailbox& mailbox);
// Writes everything and closes the file.
MailboxStatus CloseMailbox(Mailbox& mailbox);

// The runtime error report for the mailbox's failure: its code, place and reason text.
runtime::Failure MailboxFailure(const Mailbox& mailbox);

}  // namespace nimbel::retrieval
