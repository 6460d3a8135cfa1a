// Delivery to a command: /bin/sh -c runs it once per whole message, on the message as its
// standard input, in a process group of its own; its exit status 0 in time means delivered.
#include <algorithm>
#include <cstdint>

#include "delivery/kinds.h"
#include "sys/process.h"

namespace nimbel::delivery {
namespace {

CommandFailure FailureOf(const sys::ProcessEnd& end) {
  switch (end.how) {
    case sys::Ending::kSignalled:
      return {.signal = end.code};
    case sys::Ending::kFailed:
      return {.start_error = end.code};
    default:
      return {.status = end.code};
  }
}

// The command's verdict on the message in `input`; nothing when it took it. Its output is
// ours; past `limit` it is ended with its process group.
std::optional<CommandFailure> RunCommand(const std::string& command, const sys::File& input,
                                         std::chrono::milliseconds limit) {
  const sys::Deadline deadline = sys::Deadline::After(limit);
  sys::Started child = sys::StartCommand(command, {.input = &input, .output_pipe = false});
  if (child.error != 0) return CommandFailure{.start_error = child.error};
  const sys::ProcessEnd end = sys::WaitWithin(child.process, deadline);
  if (end.how == sys::Ending::kTimedOut) {
    sys::EndProcessGroup(child.process);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return CommandFailure{.timed_out_after = static_cast<int>(std::max<std::int64_t>(1, seconds))};
  }
  if (end.how == sys::Ending::kExited && end.code == 0) return std::nullopt;
  return FailureOf(end);
}

}  // namespace

MailboxStatus StartCommandMessage(Mailbox& file) {
  file.path = "the message for the delivery command";
  return TakeOpened(file, sys::OpenMemoryFile("nimbel-message"));
}

MessageEnd FinishCommandMessage(Delivery& d, Mailbox& file, bool whole) {
  if (!whole || !FlushMailbox(file).ok()) {
    file.file.Reset();
    file.pending.clear();
    return file.status.ok() ? MessageEnd::kIncomplete : MessageEnd::kFileFailed;
  }
  if (const int err = sys::Rewind(file.file); err != 0) {
    file.status = {MailboxStep::kWriting, err, {}};
    file.file.Reset();
    return MessageEnd::kFileFailed;
  }
  d.command_failure = RunCommand(d.choice.command, file.file, d.command_limit);
  file.file.Reset();
  return d.command_failure ? MessageEnd::kCommandFailed : MessageEnd::kDelivered;
}

}  // namespace nimbel::delivery
