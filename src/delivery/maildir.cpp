// Delivery into a Maildir: each message written in tmp/, synced, then renamed into new/.
#include <string>

#include "delivery/kinds.h"
#include "sys/clock.h"
#include "sys/files.h"

namespace nimbel::delivery {
namespace {

MailboxStatus Fail(Mailbox& file, MailboxStep step, int err, std::string path) {
  file.path = std::move(path);
  file.status = {step, err, {}};
  return file.status;
}

// The host name as a name part: "/" and ":" would cut it, so they are written as octal escapes.
std::string HostPart() {
  std::string part;
  for (const char c : sys::HostName()) {
    if (c == '/') part += "\\057";
    if (c == ':') part += "\\072";
    if (c != '/' && c != ':') part += c;
  }
  return part;
}

// Time, microseconds, process id and a counter, then the host: unique among deliveries.
std::string UniqueName(std::uint32_t counter) {
  const sys::WallTime now = sys::Now();
  return std::to_string(now.seconds) + ".M" + std::to_string(now.micros) + "P" +
         std::to_string(sys::ProcessId()) + "Q" + std::to_string(counter) + "." + HostPart();
}

// The file in tmp/ is gone and the descriptor closed; the first failure stays in the status.
void Discard(Mailbox& file) {
  file.file.Reset();
  file.pending.clear();
  static_cast<void>(sys::Remove(file.path));
}

}  // namespace

MailboxStatus MakeMaildir(Mailbox& file, const std::string& maildir) {
  for (const char* sub : {"", "/tmp", "/new", "/cur"}) {
    const std::string path = maildir + sub;
    if (const int err = sys::MakeDirectory(path); err != 0) {
      return Fail(file, MailboxStep::kCreating, err, path);
    }
  }
  // The new directories' names must outlive a crash as much as the messages in them.
  if (const int err = sys::SyncDirectory(maildir); err != 0) {
    return Fail(file, MailboxStep::kSaving, err, maildir);
  }
  file.path = maildir;
  return {};
}

MailboxStatus StartMaildirMessage(Delivery& d, Mailbox& file) {
  const std::string path = d.target + "/tmp/" + UniqueName(d.started);
  file.path = path;
  return TakeOpened(file, sys::Open(path, {.mode = sys::OpenMode::kCreateNew}));
}

MessageEnd FinishMaildirMessage(Mailbox& file, const std::string& maildir, bool whole) {
  if (!whole || !SyncMailbox(file).ok() || !CloseMailbox(file).ok()) {
    Discard(file);
    return file.status.ok() ? MessageEnd::kIncomplete : MessageEnd::kFileFailed;
  }
  const std::string name = file.path.substr(file.path.rfind('/') + 1);
  const std::string target = maildir + "/new/" + name;
  if (const int err = sys::Rename(file.path, target); err != 0) {
    static_cast<void>(Fail(file, MailboxStep::kSaving, err, target));
    static_cast<void>(sys::Remove(maildir + "/tmp/" + name));
    return MessageEnd::kFileFailed;
  }
  if (const int err = sys::SyncDirectory(maildir + "/new"); err != 0) {
    static_cast<void>(Fail(file, MailboxStep::kSaving, err, maildir + "/new"));
    return MessageEnd::kFileFailed;
  }
  return MessageEnd::kDelivered;
}

}  // namespace nimbel::delivery
