// Delivery into a Maildir: each message written in tmp/, synced, then renamed into new/.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "retrieval/delivery_kinds.h"

namespace nimbel::retrieval {
namespace {

MailboxStatus Fail(Mailbox& file, MailboxStep step, int err, std::string path) {
  file.path = std::move(path);
  file.status = {step, err};
  return file.status;
}

// The host name as a name part: "/" and ":" would cut it, so they are written as octal escapes.
std::string HostPart() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) return "localhost";
  std::string part;
  for (const char* c = host.data(); *c != '\0'; ++c) {
    if (*c == '/') part += "\\057";
    if (*c == ':') part += "\\072";
    if (*c != '/' && *c != ':') part += *c;
  }
  return part;
}

// Time, microseconds, process id and a counter, then the host: unique among deliveries.
std::string UniqueName(std::uint32_t counter) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" +
         std::to_string(::getpid()) + "Q" + std::to_string(counter) + "." + HostPart();
}

// Puts a directory's entries on stable storage.
int SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The file in tmp/ is gone and the descriptor closed; the first failure stays in the status.
void Discard(Mailbox& file) {
  file.fd.reset();
  file.pending.clear();
  ::unlink(file.path.c_str());
}

}  // namespace

MailboxStatus MakeMaildir(Mailbox& file, const std::string& maildir) {
  for (const char* sub : {"", "/tmp", "/new", "/cur"}) {
    const std::string path = maildir + sub;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(file, MailboxStep::kCreating, errno, path);
    }
  }
  // The new directories' names must outlive a crash as much as the messages in them.
  if (const int err = SyncDirectory(maildir); err != 0) {
    return Fail(file, MailboxStep::kSaving, err, maildir);
  }
  file.path = maildir;
  return {};
}

MailboxStatus StartMaildirMessage(Delivery& d, Mailbox& file) {
  const std::string path = d.target + "/tmp/" + UniqueName(d.started);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(file, MailboxStep::kCreating, errno, path);
  file.path = path;
  file.fd.reset(fd);
  return {};
}

MessageEnd FinishMaildirMessage(Mailbox& file, const std::string& maildir, bool whole) {
  if (!whole || !SyncMailbox(file).ok() || !CloseMailbox(file).ok()) {
    Discard(file);
    return file.status.ok() ? MessageEnd::kIncomplete : MessageEnd::kFileFailed;
  }
  const std::string name = file.path.substr(file.path.rfind('/') + 1);
  const std::string target = maildir + "/new/" + name;
  if (::rename(file.path.c_str(), target.c_str()) != 0) {
    static_cast<void>(Fail(file, MailboxStep::kSaving, errno, target));
    ::unlink((maildir + "/tmp/" + name).c_str());
    return MessageEnd::kFileFailed;
  }
  if (const int err = SyncDirectory(maildir + "/new"); err != 0) {
    static_cast<void>(Fail(file, MailboxStep::kSaving, err, maildir + "/new"));
    return MessageEnd::kFileFailed;
  }
  return MessageEnd::kDelivered;
}

}  // namespace nimbel::retrieval
