// Program entry: the help test on the first argument, then configuration and session.
#include "app/entry.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/config.h"
#include "app/help.h"
#include "app/run_lock.h"
#include "app/signals.h"
#include "console/console.h"
#include "retrieval/session.h"
#include "retrieval/settings.h"
#include "runtime/runtime.h"

namespace nimbel::app {
namespace {

// A console that went away must end as a reported write failure, not a silent kill.
void IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

bool AsksForHelp(int argc, char** argv) {
  return argc > 1 && std::string_view(argv[1]).find('?') != std::string_view::npos;
}

void ShowWarnings(console::Console& console, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) ShowStop(console, {warning});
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
  const auto& settings = std::get<retrieval::Settings>(config);
  // Held until the session is over; a second run at the same time would empty the mailbox.
  const RunLock lock = TakeRunLock(settings.thefile);
  if (lock.state == LockState::kTaken) return ShowRunLocked(console, settings.thefile);
  retrieval::Session session{settings, console};
  const retrieval::SessionResult result = retrieval::RunSession(session);
  // After the session, which clears the screen: below whatever failure a cut value caused.
  ShowWarnings(console, warnings);
  if (result.failure) runtime::Report(*result.failure);
  return 0;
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
  OpenClosedStandardDescriptors();
  EndBySignalsWithTheTerminalReset();
  IgnoreBrokenPipe();
  try {
    runtime::ExitProgram(Run(argc, argv));
  } catch (const std::bad_alloc&) {
    runtime::RuntimeError(runtime::kOutOfMemory, "a memory request", std::strerror(ENOMEM));
  }
}

}  // namespace nimbel::app
