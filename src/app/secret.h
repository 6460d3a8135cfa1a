// The login's secret, from wherever the configuration says it comes.
#pragma once

#include <optional>
#include <string>

#include "app/settings.h"
#include "console/console.h"
#include "runtime/log.h"

namespace nimbel::app {

// The OAuth2 access token (refreshed first when due), the password command's first line, or the
// password. nullopt once the failure is on `console` and in `log` (never the secret); `code`
// is then the exit code `settings` gives it.
[[nodiscard]] std::optional<std::string> TakeSecret(console::Console& console,
                                                    const Settings& settings, runtime::LogFile* log,
                                                    int& code);

}  // namespace nimbel::app
