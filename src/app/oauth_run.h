// OAuth2 in the run: the client the settings make, `nimbel authorize`, and the token every run
// gives the login in place of a password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "console/console.h"
#include "oauth/oauth.h"
#include "runtime/log.h"

namespace nimbel::app {

// The argument that runs the authorization instead of a fetch, and the command the user types.
inline constexpr std::string_view kAuthorizeArgument = "authorize";
inline constexpr std::string_view kAuthorizeCommand = "nimbel authorize";

[[nodiscard]] oauth::ClientSettings ClientSettingsOf(const Settings& settings);
// `tokenfile`, else nimbel.tok.
[[nodiscard]] std::string TokenFileOf(const Settings& settings);

// The configuration stop for the oauth keys: another source of the secret beside oauth, or a
// client the values cannot make (unknown provider, no client id, an endpoint not https...).
// Empty when oauth is not set or all is well.
[[nodiscard]] std::string OauthConfigProblem(const Settings& settings);

// The exit code of an OAuth2 failure: 19 when only `nimbel authorize` mends it, else 14 (the
// login could not be made); 0 for every failure without exitcodes.
[[nodiscard]] int OauthExitCode(const oauth::Error& error, const Settings& settings);

// `nimbel authorize`: the flow's lines on `console` (flushed one by one: the user acts on them
// while Nimbel waits), the result in the token file and in `log`. Returns the exit code.
[[nodiscard]] int RunAuthorize(console::Console& console, const Settings& settings,
                               runtime::LogFile* log);

// The access token for the login, refreshed first when it has less than a minute left; nullopt
// with the failure's lines on `console` and in `log` (never a token), and `code` set to the exit
// code. Prints nothing on success.
[[nodiscard]] std::optional<std::string> TakeOauthToken(console::Console& console,
                                                        const Settings& settings,
                                                        runtime::LogFile* log, int& code);

}  // namespace nimbel::app
