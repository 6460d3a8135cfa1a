// What the program calls: `nimbel authorize` once, and a fresh access token on every run.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "oauth/client.h"
#include "oauth/flows.h"
#include "oauth/token_file.h"

namespace nimbel::oauth {

// A token with less left than this is refreshed before connecting.
inline constexpr std::chrono::seconds kMinimumValidity{60};

// The device flow when the client has a device endpoint, else the loopback flow; the grant
// stored in `tokenfile` for `logon`, and a line that says so. Every line, a failure's too,
// goes to `options.output`; the result says how it ended (for the exit code).
[[nodiscard]] Error Authorize(const Client& client, std::string_view logon,
                              const std::string& tokenfile, const FlowOptions& options);

struct AccessToken {
  Error error;
  std::string token;       // the access token, when error.kind is kNone
  bool refreshed = false;  // a refresh grant was made (and the file replaced) on this call
};

// The access token for `logon`: the file's while it has at least `min_validity` left, else a
// refresh whose tokens (a rotated refresh token among them) are in `tokenfile` before it is
// returned. Prints nothing: a failure's lines are FailureLines(result.error, ...).
[[nodiscard]] AccessToken ObtainAccessToken(const Client& client, std::string_view logon,
                                            const std::string& tokenfile,
                                            std::chrono::seconds min_validity = kMinimumValidity);

// True for the failures that only `nimbel authorize` mends (exit code 19 with exitcodes).
[[nodiscard]] bool NeedsAuthorizing(const Error& error);

// The lines that tell `error`: "Oops!  " and its message, and for those that need it the
// command to type (`command`, say "nimbel authorize").
[[nodiscard]] std::vector<std::string> FailureLines(const Error& error, std::string_view command);

}  // namespace nimbel::oauth
