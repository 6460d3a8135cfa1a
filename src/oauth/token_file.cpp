// The token file as one JSON object; replaced whole through the OS layer, read with a stream.
#include "oauth/token_file.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "oauth/os.h"

namespace nimbel::oauth {
namespace {

using Json = nlohmann::json;

constexpr int kVersion = 1;
// What differs, in the words of the message.
constexpr std::pair<std::string IssuedFor::*, std::string_view> kIssuedFields[] = {
    {&IssuedFor::provider, "provider"},
    {&IssuedFor::client_id, "client id"},
    {&IssuedFor::tenant, "tenant"},
    {&IssuedFor::scope, "scope"},
    {&IssuedFor::token_url, "token endpoint"},
    {&IssuedFor::logon, "logon"},
};
constexpr std::string_view kKeys[] = {"provider", "client_id", "tenant",
                                      "scope",    "token_url", "logon"};

std::string Text(const Json& json, std::string_view key) {
  const auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error Broken(const std::string& path) {
  return {Failure::kTokenFile, "The token file " + path + " is not one Nimbel wrote."};
}

Error Compare(const std::string& path, const IssuedFor& found, const IssuedFor& expected) {
  for (const auto& [field, words] : kIssuedFields) {
    if (found.*field != expected.*field) {
      return {Failure::kOtherAccount,
              "The token file " + path + " was issued for another " + std::string(words) + "."};
    }
  }
  return {};
}

}  // namespace

IssuedFor IssuedForOf(const Client& c, std::string_view logon) {
  return {c.provider, c.client_id, c.tenant, c.scope, c.token_url, std::string(logon)};
}

Error ReadTokenFile(const std::string& path, const IssuedFor& expected, Tokens& tokens) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    return {Failure::kNotAuthorized, "There is no token file " + path + " yet."};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (!in || !(bytes << in.rdbuf())) {
    return {Failure::kTokenFile, "The token file " + path + " cannot be read."};
  }
  const Json json = Json::parse(bytes.str(), nullptr, false);
  if (!json.is_object() || json.value("version", 0) != kVersion) return Broken(path);
  IssuedFor found;
  for (std::size_t i = 0; i < std::size(kKeys); ++i)
    found.*kIssuedFields[i].first = Text(json, kKeys[i]);
  if (Error e = Compare(path, found, expected); e.kind != Failure::kNone) return e;
  tokens.access_token = Text(json, "access_token");
  tokens.refresh_token = Text(json, "refresh_token");
  const auto at = json.find("expires_at");
  tokens.expires_at = at != json.end() && at->is_number_integer() ? at->get<std::int64_t>() : 0;
  if (tokens.access_token.empty() && tokens.refresh_token.empty()) return Broken(path);
  return {};
}

Error WriteTokenFile(const std::string& path, const IssuedFor& issued_for, const Tokens& tokens) {
  Json json = {{"version", kVersion}};
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    json[std::string(kKeys[i])] = issued_for.*kIssuedFields[i].first;
  }
  json["access_token"] = tokens.access_token;
  json["expires_at"] = tokens.expires_at;
  json["refresh_token"] = tokens.refresh_token;
  std::string error;
  if (!os::ReplaceFile(path, json.dump(1, ' ', false, Json::error_handler_t::replace) + "\n",
                       error)) {
    return {Failure::kTokenFile, "The token file could not be written: " + error + "."};
  }
  return {};
}

}  // namespace nimbel::oauth
