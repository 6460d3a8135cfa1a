// The password or token from a command the operator configured: run it, take its first line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "console/console.h"
#include "runtime/log.h"

namespace nimbel::app {

inline constexpr std::chrono::milliseconds kPasswordCommandLimit = std::chrono::seconds(60);
// The longest first line taken; a token is a few kilobytes.
inline constexpr std::size_t kSecretLimit = 65536;

enum class CommandOutcome {
  kOk,
  kNotStarted,
  kExitStatus,
  kSignal,
  kTimedOut,
  kEmpty,
  kTooLong,
  kControl,  // the first line holds a control character (CR, NUL, any below 32)
};

struct CommandResult {
  CommandOutcome outcome = CommandOutcome::kNotStarted;
  int status = 0;      // the exit status (kExitStatus) or the signal (kSignal)
  std::string secret;  // the first line without its line end, when kOk
};

// Runs `command` with /bin/sh -c, standard input /dev/null, standard error passed through,
// and takes the first line of its standard output. A command still running after `limit` is
// ended with its process group and reaped. The output is never shown or kept beyond the result.
[[nodiscard]] CommandResult RunPasswordCommand(const std::string& command,
                                               std::chrono::milliseconds limit);

// The plain lines that say which command failed and how; never its output.
void ShowCommandFailure(console::Console& console, std::string_view command,
                        const CommandResult& result, std::chrono::milliseconds limit);

// The first line of `settings.passwordcommand`'s output; nullopt, with the failure on the
// screen and in `log` (when given; never the command's output), when the command gave none.
[[nodiscard]] std::optional<std::string> TakePasswordFromCommand(
    console::Console& console, const Settings& settings,
    std::chrono::milliseconds limit = kPasswordCommandLimit, runtime::LogFile* log = nullptr);

}  // namespace nimbel::app
