// What an OAuth2 client of ours is (the settings' values) and the endpoints a preset gives it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace nimbel::oauth {

inline constexpr std::string_view kDefaultTokenFile = "nimbel.tok";
inline constexpr std::string_view kMicrosoftScope =
    "https://outlook.office.com/POP.AccessAsUser.All offline_access";
inline constexpr std::string_view kGoogleScope = "https://mail.google.com/";

// The values of the oauth* settings as written; empty: not set.
struct ClientSettings {
  std::string provider{};  // oauth: microsoft, google or custom
  std::string client_id{};
  std::string client_secret{};
  std::string tenant{};  // microsoft only; empty: common
  std::string device_url{};
  std::string auth_url{};
  std::string token_url{};
  std::string scope{};
  std::string cafile{};
};

// A client ready to ask for tokens: the preset's endpoints with the settings' overrides.
struct Client {
  std::string provider;
  std::string client_id;
  std::string client_secret;  // sent only when set
  std::string tenant;         // the effective one (microsoft), else empty
  std::string device_url;     // empty: the provider has no device flow
  std::string auth_url;
  std::string token_url;
  std::string scope;
  std::string cafile;
  std::vector<http::Field> auth_extras;  // more query fields for the browser's address
};

enum class Failure {
  kNone,
  kSettings,       // the settings do not make a client (message says which)
  kUnreachable,    // the endpoint could not be reached, or timed out
  kNonsense,       // it answered, but not with what OAuth2 says
  kInvalidGrant,   // the grant is revoked or expired: authorize again
  kAccessDenied,   // the user said no
  kExpired,        // the code ran out before the user finished
  kRefused,        // any other OAuth2 error reply
  kTimedOut,       // no answer from the browser or the user in time
  kTokenFile,      // the token file could not be read or written
  kOtherAccount,   // the token file was issued for another client, scope or logon
  kNotAuthorized,  // there is no token file yet
};

// A failure and the line that tells it; the line never holds a token, a code or a secret.
struct Error {
  Failure kind = Failure::kNone;
  std::string message;
};

// The client for `settings`: the preset's endpoints and scope, each overridden by a set value.
// kSettings for an unknown provider, a missing client id, a tenant that is no word or id, or
// a custom client without a token endpoint or any way to authorize.
[[nodiscard]] Error MakeClient(const ClientSettings& settings, Client& client);

// True when the device code flow is used: the client has a device endpoint.
[[nodiscard]] inline bool UsesDeviceFlow(const Client& client) {
  return !client.device_url.empty();
}

}  // namespace nimbel::oauth
