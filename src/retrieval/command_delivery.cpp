// Delivery to a command: /bin/sh -c runs it once per whole message, on the message as its
// standard input; its exit status 0 means delivered.
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "retrieval/delivery_kinds.h"

extern char** environ;

namespace nimbel::retrieval {
namespace {

// Starts the command with the memory file as its standard input; its output is ours. SIGPIPE
// goes back to its default, as a shell's pipelines expect.
int Spawn(const std::string& command, int input, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  const int err =
      posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return err;
}

// Waits for our own child, by its process id, until it has ended.
CommandFailure WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {.start_error = errno};
  }
  if (WIFSIGNALED(status)) return {.signal = WTERMSIG(status)};
  return {.status = WEXITSTATUS(status)};
}

// The command's verdict on the message in `input`; nothing when it took it.
std::optional<CommandFailure> RunCommand(const std::string& command, int input) {
  pid_t pid = -1;
  if (const int err = Spawn(command, input, pid); err != 0) {
    return CommandFailure{.start_error = err};
  }
  const CommandFailure result = WaitFor(pid);
  if (result.status == 0 && result.signal == 0 && result.start_error == 0) return std::nullopt;
  return result;
}

}  // namespace

MailboxStatus StartCommandMessage(Mailbox& file) {
  file.path = "the message for the delivery command";
  const int fd = ::memfd_create("nimbel-message", MFD_CLOEXEC);
  if (fd < 0) {
    file.status = {MailboxStep::kCreating, errno};
    return file.status;
  }
  file.fd.reset(fd);
  return {};
}

MessageEnd FinishCommandMessage(Delivery& d, Mailbox& file, bool whole) {
  if (!whole || !FlushMailbox(file).ok()) {
    file.fd.reset();
    file.pending.clear();
    return file.status.ok() ? MessageEnd::kIncomplete : MessageEnd::kFileFailed;
  }
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
    file.status = {MailboxStep::kWriting, errno};
    file.fd.reset();
    return MessageEnd::kFileFailed;
  }
  d.command_failure = RunCommand(d.choice.command, file.fd.get());
  file.fd.reset();
  return d.command_failure ? MessageEnd::kCommandFailed : MessageEnd::kDelivered;
}

}  // namespace nimbel::retrieval
