// Program entry: the help test on the first argument, then configuration and session.
#include "app/entry.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/check.h"
#include "app/config.h"
#include "app/exit_codes.h"
#include "app/help.h"
#include "app/logfile.h"
#include "app/oauth_run.h"
#include "app/password_command.h"
#include "app/run_lock.h"
#include "app/secret.h"
#include "app/settings.h"
#include "console/console.h"
#include "console/pipe.h"
#include "console/terminal.h"
#include "present/session.h"
#include "runtime/runtime.h"
#include "sys/files.h"
#include "sys/signals.h"
#include "sys/terminal.h"

namespace nimbel::app {
namespace {

// Before anything is read (the configuration holds the password): no core dump holds it, no
// file takes a standard stream's place, and a console that went away ends as a reported write
// failure, not a silent kill. The ending signals reset a terminal's attributes (the console is
// a terminal exactly when standard output is one).
void PrepareProcess() {
  sys::ForbidCoreDumps();
  sys::OpenClosedStandardStreams();
  const bool terminal = sys::IsTerminal(sys::StandardOutput());
  sys::EndBySignals(terminal ? console::kAttributeReset : std::string_view{});
  sys::IgnoreBrokenPipe();
}

// Once, below whatever the session showed.
constexpr std::string_view kExposedWarning =
    "|14Warning: |07NIMBEL.CFG holds a password and others may read it (chmod 600).";

bool AsksForHelp(int argc, char** argv) {
  return argc > 1 && std::string_view(argv[1]).find('?') != std::string_view::npos;
}

// Any other argument is ignored, as it always was.
bool AsksToAuthorize(int argc, char** argv) {
  return argc > 1 && std::string_view(argv[1]) == kAuthorizeArgument;
}

// "nimbel authorize" without oauth has nothing to authorize.
constexpr std::string_view kNothingToAuthorize =
    "Oops!  \"oauth\" was not defined, nothing to authorize, please check NIMBEL.CFG!\a\a";

void ShowWarnings(console::Console& console, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) ShowStop(console, {warning});
}

// `nimbel authorize` as a run of its own: logged, and ended as a run without a session.
int Authorize(console::Console& console, const Settings& settings) {
  runtime::LogFile log;
  runtime::LogFile* const log_file = StartLog(log, settings);
  const auto start = std::chrono::steady_clock::now();
  return EndBeforeSession(console, log, RunAuthorize(console, settings, log_file), start);
}

// The password command (or the OAuth2 token), the session and its end; the exit code. A
// failure bound for the runtime error report is left in `failure` for the caller, to come after
// the screen. The log is started first, so that a secret that could not be had is in it.
int Fetch(console::Console& console, const Settings& settings,
          std::optional<runtime::Failure>& failure) {
  runtime::LogFile log;
  runtime::LogFile* const log_file = StartLog(log, settings);
  const auto start = std::chrono::steady_clock::now();
  int code = 0;
  std::optional<std::string> secret = TakeSecret(console, settings, log_file, code);
  if (!secret) return EndBeforeSession(console, log, code, start);
  log.secret = *secret;
  const retrieval::Options options = OptionsOf(settings, std::move(*secret));
  present::Session session{options, console};
  session.log = log_file;
  const retrieval::SessionResult result = present::RunSession(session);
  failure = result.failure;
  return EndRun(console, {settings, session, result, log, start});
}

int RunWith(console::Console& console, int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    ShowHelp(console);
    return 1;
  }
  std::vector<std::string> warnings;
  const ConfigLoad config = LoadConfig("nimbel.cfg", &warnings);
  // The one place a failure becomes the report; the exit hook writes the screen out first, so
  // the report comes after it.
  if (const auto* failure = std::get_if<ConfigFailure>(&config)) {
    runtime::Report(ReportOf(*failure));
  }
  if (const auto* stop = std::get_if<ConfigStop>(&config)) return ShowStop(console, *stop);
  const Settings settings = std::get<Settings>(config);
  const bool authorize = AsksToAuthorize(argc, argv);
  if (authorize && settings.oauth.empty())
    return ShowStop(console, {std::string(kNothingToAuthorize)});
  // Held until the session is over; a second run at the same time would empty the mailbox. The
  // authorization holds it too: a run's refresh beside it could undo the grant it stores.
  const RunLock lock = TakeRunLock(settings.thefile);
  if (lock.state == LockState::kTaken) return ShowRunLocked(console, settings.thefile);
  const bool exposed = (!settings.password.empty() || !settings.deliverpassword.empty()) &&
                       ConfigOpenToOthers("nimbel.cfg");
  std::optional<runtime::Failure> failure;
  const int code = authorize                  ? Authorize(console, settings)
                   : AsksForCheck(argc, argv) ? Check(console, settings, failure)
                                              : Fetch(console, settings, failure);
  // After the session, which clears the screen: below whatever failure it showed.
  ShowWarnings(console, warnings);
  if (exposed) console::PipeWriteLn(console, kExposedWarning);
  if (failure) runtime::Report(*failure);
  return code;
}

int Run(int argc, char** argv) {
  const auto console = console::OpenConsole();
  const int code = RunWith(*console, argc, argv);
  // Here, not in the exit hook, so that a console that went away is still reported.
  console->Flush();
  return code;
}

}  // namespace

int Main(int argc, char** argv) {
  PrepareProcess();
  try {
    runtime::ExitProgram(Run(argc, argv));
  } catch (const std::bad_alloc&) {
    runtime::RuntimeError(runtime::kOutOfMemory, "a memory request", std::strerror(ENOMEM));
  }
}

}  // namespace nimbel::app
