// The token endpoint's grants (code, device code, refresh) and how its answers are judged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "http/http.h"
#include "oauth/client.h"

namespace nimbel::oauth {

// The limit of each single request to an endpoint.
inline constexpr std::chrono::seconds kRequestLimit{30};

// What a token grant gave.
struct Tokens {
  std::string access_token;
  std::int64_t expires_at = 0;  // seconds since the epoch; 0: the server did not say
  std::string refresh_token;    // empty: none sent
};

// A token endpoint's answer: the tokens, or the failure with its OAuth2 error code
// (authorization_pending, slow_down, ...) in `error_code`.
struct TokenAnswer {
  Error error;
  std::string error_code;
  Tokens tokens;
};

// The sooner of two deadlines.
[[nodiscard]] inline sys::Deadline Earlier(sys::Deadline a, sys::Deadline b) {
  return a.at < b.at ? a : b;
}

// Seconds since the epoch now: the clock a token's expiry is counted on.
[[nodiscard]] std::int64_t NowSeconds();

// POSTs `fields` (and the client's id and, when set, secret) to the token endpoint within
// `deadline` and judges the answer: kUnreachable, kNonsense, kInvalidGrant, kRefused.
[[nodiscard]] TokenAnswer RequestTokens(const Client& client, std::vector<http::Field> fields,
                                        sys::Deadline deadline);

// The refresh grant; a refresh token the answer lacks is kept from `refresh_token`.
[[nodiscard]] TokenAnswer RefreshTokens(const Client& client, const std::string& refresh_token,
                                        sys::Deadline deadline);

// The line for an endpoint that failed: `what` ("The token endpoint") and why; never a body.
[[nodiscard]] Error TransportError(const http::PostResult& result, std::string_view what,
                                   std::string_view url);

// An OAuth2 error answer ({"error": ...}) of `body` as its code, its description cut to a
// printable line; empty code when the body is not one.
struct OauthError {
  std::string code;
  std::string description;
};
[[nodiscard]] OauthError OauthErrorOf(std::string_view body);

// The number `value` of a JSON object's field (a number or a string of digits); -1 otherwise.
[[nodiscard]] std::int64_t SecondsField(std::string_view body, std::string_view name);

}  // namespace nimbel::oauth
