// The mailbox file: created or emptied when mail is found, written in blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/fd.h"

namespace nimbel::retrieval {

inline constexpr std::size_t kMailboxBlock = 64 * 1024;

struct Mailbox {
  net::Fd fd;
  std::string path;
  std::string pending;  // delivered bytes not yet written
};

// Every failure below ends the program with the runtime error report (exit code = its number);
// none of them returns to the session, so no further command reaches the server.

// Opens `path` read-write without a lock, created (mode 0600) or emptied.
void CreateMailbox(Mailbox& mailbox, std::string_view path);
// Adds a delivered line's bytes, and CR LF when the line ends here; writes whole blocks.
void AppendLine(Mailbox& mailbox, std::string_view bytes, bool line_end);
// Writes everything added so far.
void FlushMailbox(Mailbox& mailbox);
// Writes everything and puts it on stable storage; a failure is runtime error 101.
void SyncMailbox(Mailbox& mailbox);
// Writes everything and closes the file.
void CloseMailbox(Mailbox& mailbox);

}  // namespace nimbel::retrieval
