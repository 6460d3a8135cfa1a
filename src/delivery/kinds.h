// Inside the delivery: what each kind that un-stuffs does at a message's start, line and end.
#pragma once

#include <string_view>

#include "delivery/delivery.h"

namespace nimbel::delivery {

// Maildir: `tmp/`, `new/` and `cur/` under the directory, made where missing (mode 0700).
MailboxStatus MakeMaildir(Mailbox& file, const std::string& maildir);
// A file of a unique name in `tmp/`, opened as `file`.
MailboxStatus StartMaildirMessage(Delivery& delivery, Mailbox& file);
// Whole: synced, closed, renamed into `new/` and the directory synced. Else the file in
// `tmp/` is removed.
MessageEnd FinishMaildirMessage(Mailbox& file, const std::string& maildir, bool whole);

// mbox: the file locked (flock) and its size noted, so a message cut short can be taken back.
MailboxStatus StartMboxMessage(Delivery& delivery, Mailbox& file);
// One un-stuffed line (without its end): the header is held until its end gives the sender of
// the "From " line; a line that reads "From " after any ">" gets one more ">".
MailboxStatus WriteMboxLine(Delivery& delivery, Mailbox& file, std::string_view line);
// Whole: what is held written, an empty line, synced, unlocked. Else the file is cut back.
MessageEnd FinishMboxMessage(Delivery& delivery, Mailbox& file, bool whole);

// Command: the message is gathered in a memory file first, so the command runs only on a whole
// message and may read as much or as little as it likes.
MailboxStatus StartCommandMessage(Mailbox& file);
// Whole: runs the command on it and waits for its status. The memory file is closed.
MessageEnd FinishCommandMessage(Delivery& delivery, Mailbox& file, bool whole);

// Mail server (smtp, lmtp): the session opened once; a failure goes to `mail_failure`.
MailboxStatus OpenMailServer(Delivery& delivery, Mailbox& file);
// Starts the next message of the session.
MailboxStatus BeginMailServerMessage(Delivery& delivery, Mailbox& file);
// Message text as received, CR LF after it for kCrLf: held by the session until the end.
MailboxStatus WriteMailServerText(Delivery& delivery, Mailbox& file, std::string_view bytes,
                                  LineEnd end);
// Whole: sent, delivered only at the server's 250 (LMTP: every recipient's).
MessageEnd FinishMailServerMessage(Delivery& delivery, Mailbox& file, bool whole);
// QUIT, and the connection closed.
MailboxStatus CloseMailServer(Delivery& delivery, Mailbox& file);
// The session's options for the configured server.
smtp::Options MailServerOptions(const DeliveryChoice& choice);

}  // namespace nimbel::delivery
