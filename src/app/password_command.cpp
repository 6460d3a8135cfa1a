// Running the password command: a child of ours, its standard output read to its first line.
#include "app/password_command.h"

#include <algorithm>
#include <array>

#include "present/server_words.h"
#include "sys/process.h"

namespace nimbel::app {
namespace {

// Reads to the end of its output, keeping the first line; false at the deadline.
bool ReadFirstLine(const sys::File& out, const sys::Deadline& end, std::string& line) {
  std::array<char, 4096> chunk{};
  bool ended = false;
  for (;;) {
    const sys::ReadResult got = sys::ReadWithin(out, chunk, end);
    if (got.timed_out) return false;
    if (got.error != 0 || got.size == 0) return true;
    if (ended) continue;  // the rest is drained so that the command never blocks on us
    const std::string_view piece(chunk.data(), got.size);
    const std::size_t lf = piece.find('\n');
    line.append(piece.substr(0, lf));
    // Past the limit the line is judged too long; the rest is drained all the same.
    ended = lf != std::string_view::npos || line.size() > kSecretLimit;
  }
}

// A CR, a NUL or any other control character would reach the server inside the PASS line.
bool HoldsControl(std::string_view line) {
  return std::any_of(line.begin(), line.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 32; });
}

CommandResult Judge(const sys::ProcessEnd& end, std::string& line) {
  if (end.how == sys::Ending::kSignalled) return {CommandOutcome::kSignal, end.code, {}};
  if (end.how != sys::Ending::kExited) return {};
  if (end.code != 0) return {CommandOutcome::kExitStatus, end.code, {}};
  if (line.size() > kSecretLimit) return {CommandOutcome::kTooLong, 0, {}};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return {CommandOutcome::kEmpty, 0, {}};
  if (HoldsControl(line)) return {CommandOutcome::kControl, 0, {}};
  return {CommandOutcome::kOk, 0, std::move(line)};
}

std::string Reason(const CommandResult& result, std::chrono::milliseconds limit) {
  switch (result.outcome) {
    case CommandOutcome::kExitStatus:
      return "it ended with exit status " + std::to_string(result.status);
    case CommandOutcome::kSignal:
      return "it was ended by signal " + std::to_string(result.status);
    case CommandOutcome::kTimedOut:
      return "it did not end within " + std::to_string(limit.count() / 1000) + " seconds";
    case CommandOutcome::kEmpty:
      return "its first line was empty";
    case CommandOutcome::kTooLong:
      return "its first line was too long";
    case CommandOutcome::kControl:
      return "its first line holds a control character";
    default:
      return "it could not be started";
  }
}

}  // namespace

CommandResult RunPasswordCommand(const std::string& command, std::chrono::milliseconds limit) {
  const sys::Deadline end = sys::Deadline::After(limit);
  sys::Started child = sys::StartCommand(command, {.input = nullptr, .output_pipe = true});
  if (child.error != 0) return {};
  std::string line;
  // Its output must have ended within the limit too: a command that leaves something holding
  // it open has not finished.
  const bool read = ReadFirstLine(child.output, end, line);
  child.output.Reset();
  const sys::ProcessEnd ended = read ? sys::WaitWithin(child.process, end) : sys::ProcessEnd{};
  if (!read || ended.how == sys::Ending::kTimedOut) {
    sys::EndProcessGroup(child.process);
    return {CommandOutcome::kTimedOut, 0, {}};
  }
  return Judge(ended, line);
}

void ShowCommandFailure(console::Console& console, std::string_view command,
                        const CommandResult& result, std::chrono::milliseconds limit) {
  console.Write("Oops!  The passwordcommand gave no password: " + Reason(result, limit) + ".");
  console.WriteLineEnd();
  constexpr std::string_view kLabel = "The command: ";
  console.Write(kLabel);
  console.Write(present::PrintableText(command, present::kScreenWidth - 1 - kLabel.size()));
  console.WriteLineEnd();
}

std::optional<std::string> TakePasswordFromCommand(console::Console& console,
                                                   const Settings& settings,
                                                   std::chrono::milliseconds limit,
                                                   runtime::LogFile* log) {
  CommandResult result = RunPasswordCommand(settings.passwordcommand, limit);
  if (result.outcome != CommandOutcome::kOk) {
    runtime::LogEvent(log, "failure passwordcommand: " + Reason(result, limit));
    ShowCommandFailure(console, settings.passwordcommand, result, limit);
    return std::nullopt;
  }
  return std::move(result.secret);
}

}  // namespace nimbel::app
