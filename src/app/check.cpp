// The check: the secret, the dialogue in check mode with its report, and the exit code.
#include "app/check.h"

#include <string>
#include <utility>

#include "app/exit_codes.h"
#include "app/secret.h"
#include "present/check_report.h"

namespace nimbel::app {

bool AsksForCheck(int argc, char** argv) {
  return argc > 1 && std::string_view(argv[1]) == "check";
}

int CheckExitCode(const retrieval::SessionResult& result, const Settings& settings) {
  if (result.failure) return result.failure->code;
  // A check delivers nothing: an empty mailbox is as good as a full one.
  if (result.outcome == retrieval::Outcome::kNoMail) return 0;
  Settings coded = settings;
  coded.exitcodes = true;
  return ExitCodeOf(result.outcome, coded);
}

int Check(console::Console& console, const Settings& settings,
          std::optional<runtime::Failure>& failure) {
  // A check's codes are those of `exitcodes yes`, whatever the key says.
  Settings coded = settings;
  coded.exitcodes = true;
  int code = 0;
  std::optional<std::string> secret = TakeSecret(console, coded, nullptr, code);
  if (!secret) return code;
  const retrieval::Options options = OptionsOf(settings, std::move(*secret));
  present::CheckReport report(console, options);
  const retrieval::SessionResult result = present::RunCheck(options, report);
  failure = result.failure;
  code = CheckExitCode(result, settings);
  report.End(code);
  return code;
}

}  // namespace nimbel::app
