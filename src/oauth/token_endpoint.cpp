// The token requests and the judgement of their answers (RFC 6749 section 5).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "oauth/token_endpoint.h"

namespace nimbel::oauth {
namespace {

using Json = nlohmann::json;

// An object, or a null value for a body that is none; parsing never throws.
Json Parse(std::string_view body) {
  Json json = Json::parse(body, nullptr, false);
  return json.is_object() ? json : Json();
}

std::string StringField(const Json& json, std::string_view name) {
  const auto it = json.find(name);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Text from the server on our screen: printable ASCII on one line, cut short.
std::string Printable(std::string_view text) {
  std::string line;
  for (const char c : text.substr(0, 160)) line += c >= ' ' && c <= '~' ? c : ' ';
  return line;
}

Error RefusalOf(const OauthError& e) {
  if (e.code == "invalid_grant") {
    return {Failure::kInvalidGrant, "The authorization was revoked or has expired."};
  }
  if (e.code == "access_denied") return {Failure::kAccessDenied, "The authorization was denied."};
  if (e.code == "expired_token") {
    return {Failure::kExpired, "The code expired before the sign-in was finished."};
  }
  std::string line = "The token endpoint refused: " + Printable(e.code);
  if (!e.description.empty()) line += " (" + e.description + ")";
  return {Failure::kRefused, line};
}

TokenAnswer Judge(const http::PostResult& result) {
  const Json json = Parse(result.body);
  const OauthError e = OauthErrorOf(result.body);
  if (!e.code.empty()) return {RefusalOf(e), e.code, {}};
  TokenAnswer answer;
  answer.tokens.access_token = StringField(json, "access_token");
  answer.tokens.refresh_token = StringField(json, "refresh_token");
  const std::int64_t lifetime = SecondsField(result.body, "expires_in");
  if (lifetime >= 0) answer.tokens.expires_at = NowSeconds() + lifetime;
  if (result.status != 200 || answer.tokens.access_token.empty()) {
    answer.error = {Failure::kNonsense, "The token endpoint answered with HTTP status " +
                                            std::to_string(result.status) + " and no token."};
  }
  return answer;
}

}  // namespace

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

OauthError OauthErrorOf(std::string_view body) {
  const Json json = Parse(body);
  return {StringField(json, "error"), Printable(StringField(json, "error_description"))};
}

std::int64_t SecondsField(std::string_view body, std::string_view name) {
  const Json json = Parse(body);
  const auto it = json.find(name);
  if (it == json.end()) return -1;
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::max<std::int64_t>(-1, it->get<std::int64_t>());
  if (!it->is_string()) return -1;
  const std::string digits = it->get<std::string>();
  if (digits.empty() || digits.size() > 12 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoll(digits);
}

Error TransportError(const http::PostResult& result, std::string_view what, std::string_view url) {
  const std::string where = std::string(what) + " " + std::string(url);
  switch (result.outcome) {
    case http::PostOutcome::kTimedOut:
      return {Failure::kUnreachable, where + " did not answer in time."};
    case http::PostOutcome::kCertificate:
      return {Failure::kUnreachable,
              where + ": its certificate was not accepted (" + Printable(result.error) + ")."};
    case http::PostOutcome::kTooLarge:
      return {Failure::kNonsense, where + " answered with too much."};
    default:
      return {Failure::kUnreachable,
              where + " could not be reached (" + Printable(result.error) + ")."};
  }
}

TokenAnswer RequestTokens(const Client& client, std::vector<http::Field> fields,
                          sys::Deadline deadline) {
  fields.emplace_back("client_id", client.client_id);
  if (!client.client_secret.empty()) fields.emplace_back("client_secret", client.client_secret);
  const sys::Deadline limit = Earlier(deadline, sys::Deadline::After(kRequestLimit));
  const http::PostResult result =
      http::PostForm({client.token_url, std::move(fields), client.cafile, limit});
  if (result.outcome != http::PostOutcome::kAnswered) {
    return {TransportError(result, "The token endpoint", client.token_url), {}, {}};
  }
  return Judge(result);
}

TokenAnswer RefreshTokens(const Client& client, const std::string& refresh_token,
                          sys::Deadline deadline) {
  TokenAnswer answer = RequestTokens(
      client,
      {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"scope", client.scope}},
      deadline);
  // A server that does not rotate sends none back; the one we have stays good.
  if (answer.error.kind == Failure::kNone && answer.tokens.refresh_token.empty()) {
    answer.tokens.refresh_token = refresh_token;
  }
  return answer;
}

}  // namespace nimbel::oauth
