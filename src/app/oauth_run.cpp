// The OAuth2 calls of the run, between the settings, the console and the log.
#include "app/oauth_run.h"

#include "app/config.h"
#include "app/exit_codes.h"

namespace nimbel::app {
namespace {

// Joins the settings to the oauth calls at three points: the configuration check, the authorize
// command and the fetch of a token before a session. Each point makes its own client from the same
// settings. Authorizing stores the token in the file that a later fetch is given, so both take its
// name from TokenFileOf. A failure in the check becomes a stop message; one in the other two also
// reaches the log or sets the exit code.
void ShowLine(console::Console& console, std::string_view line) {
  console.Write(line);
  console.WriteLineEnd();
  console.Flush();
}

// The log takes the message as one event, while the screen shows the lines FailureLines makes of
// it.
void ShowFailure(console::Console& console, const oauth::Error& error, runtime::LogFile* log,
                 std::string_view what) {
  runtime::LogEvent(log, "failure " + std::string(what) + ": " + error.message);
  for (const std::string& line : oauth::FailureLines(error, kAuthorizeCommand)) {
    ShowLine(console, line);
  }
}

std::string TwoSources(std::string_view other) {
  return "Oops!  \"oauth\" and \"" + std::string(other) +
         "\" cannot both be set, please check NIMBEL.CFG!\a\a";
}

// MakeClient's lines in the configuration's words: a missing value as every missing key is
// told, any other as a value to check.
std::string SettingsMessage(std::string message) {
  // Only this prefix marks a missing value, so the choice depends on MakeClient's wording.
  if (message.starts_with("Please define")) return NotDefinedMessage(message);
  // The sentence goes on after the message, so "X is wrong." has to become "X is wrong, please
  // check".
  if (message.ends_with('.')) message.pop_back();
  return "Oops!  " + message + ", please check NIMBEL.CFG!\a\a";
}

}  // namespace

oauth::ClientSettings ClientSettingsOf(const Settings& s) {
  return {.provider = s.oauth,
          .client_id = s.oauthclientid,
          .client_secret = s.oauthclientsecret,
          .tenant = s.oauthtenant,
          .device_url = s.oauthdeviceurl,
          .auth_url = s.oauthauthurl,
          .token_url = s.oauthtokenurl,
          .scope = s.oauthscope,
          .cafile = s.oauthcafile};
}

// The file clash check uses this name too, so a default token file is compared like a configured
// one.
std::string TokenFileOf(const Settings& s) {
  return s.tokenfile.empty() ? std::string(oauth::kDefaultTokenFile) : s.tokenfile;
}

std::string OauthConfigProblem(const Settings& settings) {
  if (settings.oauth.empty()) return {};
  // Two sources of one secret: which one the login got would be a guess.
  if (!settings.password.empty()) return TwoSources("password");
  if (!settings.passwordcommand.empty()) return TwoSources("passwordcommand");
  // This client is made only for the error it may give, and is dropped on return.
  oauth::Client client;
  const oauth::Error made = oauth::MakeClient(ClientSettingsOf(settings), client);
  return made.kind == oauth::Failure::kNone ? std::string() : SettingsMessage(made.message);
}

int OauthExitCode(const oauth::Error& error, const Settings& settings) {
  if (!settings.exitcodes) return 0;
  // A grant that has to be renewed gives 19; other failures give 14, the code of a refused login.
  return oauth::NeedsAuthorizing(error) ? kAuthorizeAgain : kLoginRefused;
}

int RunAuthorize(console::Console& console, const Settings& settings, runtime::LogFile* log) {
  oauth::Client client;
  // The configuration check made this client already; a failure here is the same stop.
  if (const oauth::Error e = oauth::MakeClient(ClientSettingsOf(settings), client);
      e.kind != oauth::Failure::kNone) {
    return ShowStop(console, {SettingsMessage(e.message)});
  }
  oauth::FlowOptions options;
  // The callback refers to the caller's console, so it must not outlive that console.
  options.output = [&console](std::string_view line) { ShowLine(console, line); };
  options.input = sys::StandardInput();
  runtime::LogEvent(log, std::string("authorize ") +
                             (oauth::UsesDeviceFlow(client) ? "device code" : "loopback"));
  // Authorize shows its own failure lines.
  const oauth::Error e = oauth::Authorize(client, settings.logon, TokenFileOf(settings), options);
  if (e.kind != oauth::Failure::kNone) {
    runtime::LogEvent(log, "failure authorize: " + e.message);
    return OauthExitCode(e, settings);
  }
  runtime::LogEvent(log, "authorized: the token is stored in " + TokenFileOf(settings));
  return 0;
}

// `code` is set only when the result is empty; on success the caller's value stays as it was.
std::optional<std::string> TakeOauthToken(console::Console& console, const Settings& settings,
                                          runtime::LogFile* log, int& code) {
  oauth::Client client;
  oauth::Error e = oauth::MakeClient(ClientSettingsOf(settings), client);
  oauth::AccessToken got;
  // One error variable serves both steps: a token is asked for only once the client is made, and
  // that call's error then replaces the first.
  if (e.kind == oauth::Failure::kNone) {
    got = oauth::ObtainAccessToken(client, settings.logon, TokenFileOf(settings));
    e = got.error;
  }
  if (e.kind != oauth::Failure::kNone) {
    ShowFailure(console, e, log, "oauth");
    code = OauthExitCode(e, settings);
    return std::nullopt;
  }
  // The event names the token's file and whether it was refreshed, not the token itself.
  runtime::LogEvent(log, got.refreshed ? "token refreshed, " + TokenFileOf(settings) + " replaced"
                                       : "token from " + TokenFileOf(settings));
  return std::move(got.token);
}

}  // namespace nimbel::app
