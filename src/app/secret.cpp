// One way to the login's secret for a run and for a check.
#include "app/secret.h"

#include "app/exit_codes.h"
#include "app/oauth_run.h"
#include "app/password_command.h"

namespace nimbel::app {

std::optional<std::string> TakeSecret(console::Console& console, const Settings& settings,
                                      runtime::LogFile* log, int& code) {
  if (!settings.oauth.empty()) return TakeOauthToken(console, settings, log, code);
  if (settings.passwordcommand.empty()) return settings.password;
  auto taken = TakePasswordFromCommand(console, settings, kPasswordCommandLimit, log);
  if (!taken) code = ExitCodeOf(retrieval::Outcome::kLogin, settings);
  return taken;
}

}  // namespace nimbel::app
