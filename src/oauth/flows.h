// The two ways to a first grant: the device code flow (RFC 8628) and the loopback redirect with
// PKCE (RFC 8252, RFC 7636). Both show their lines through a callback and print nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "oauth/client.h"
#include "oauth/token_endpoint.h"
#include "sys/files.h"

namespace nimbel::oauth {

// Takes one line to show; it never holds a token, a code or a secret (the user code aside,
// which the user must type).
using Output = std::function<void(std::string_view line)>;
// Waits the given time; tests pass one that only records it.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// RFC 8628: the interval when the server names none, and what slow_down adds to it.
inline constexpr std::chrono::seconds kDefaultInterval{5};
inline constexpr std::chrono::seconds kSlowDownStep{5};
// How long the browser's redirect (or a pasted address) is waited for.
inline constexpr std::chrono::minutes kLoopbackLimit{5};

struct FlowOptions {
  Output output;
  Sleep sleep;  // empty: the thread sleeps
  // loopback: where a redirected address may be pasted (sys::StandardInput()); kNoHandle: the
  // listeners only
  sys::NativeHandle input = sys::kNoHandle;
  std::chrono::milliseconds loopback_limit = kLoopbackLimit;
  // Called with the browser's address once the listener is up (tests play the browser).
  std::function<void(const std::string& url)> on_address;
};

// What the device endpoint gave (RFC 8628 section 3.2).
struct DeviceCode {
  std::string device_code;  // secret: sent back to the token endpoint only
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;  // empty: none sent
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
};

// Asks the device endpoint for a code; kUnreachable, kNonsense or kRefused on failure.
[[nodiscard]] Error RequestDeviceCode(const Client& client, DeviceCode& code);

// Polls the token endpoint for `code` at its interval (longer after each slow_down) until the
// user has signed in, refused (kAccessDenied), or the code ran out (kExpired): at most
// `code.expires_in` seconds of waiting.
[[nodiscard]] TokenAnswer PollDeviceToken(const Client& client, const DeviceCode& code,
                                          const FlowOptions& options);

// The whole device flow: the code, the lines that tell the user where to enter it, the polling.
[[nodiscard]] TokenAnswer RunDeviceFlow(const Client& client, const FlowOptions& options);

// The whole loopback flow: listeners on 127.0.0.1 and ::1, the browser's address shown, one
// redirect whose state matches taken (from the listener or pasted on `options.input`), the code
// exchanged with its PKCE verifier. kTimedOut after `options.loopback_limit`.
[[nodiscard]] TokenAnswer RunLoopbackFlow(const Client& client, const FlowOptions& options);

}  // namespace nimbel::oauth

namespace nimbel::oauth {

// What one redirect (a request target "/?code=..." or a whole pasted address) says.
enum class RedirectKind { kCode, kError, kWrongState, kNotOne };
struct Redirect {
  RedirectKind kind = RedirectKind::kNotOne;
  std::string value;  // the code (kCode: secret) or the OAuth2 error code (kError)
};

// Judges a redirect against the `state` we sent: kWrongState when it is absent or differs
// (even with an error), kNotOne when it has neither code nor error (a favicon request).
[[nodiscard]] Redirect JudgeRedirect(std::string_view address, std::string_view state);

}  // namespace nimbel::oauth
