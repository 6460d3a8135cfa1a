// The token file as one JSON object, read and replaced whole through the system layer.
#include "oauth/token_file.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>

#include "sys/error.h"
#include "sys/files.h"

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

// The file's bytes, at most kFileLimit; a FIFO or a device in its place is refused, never
// waited on. The reason on failure, empty when read.
constexpr std::size_t kFileLimit = 1 << 20;

std::string ReadWhole(const std::string& path, std::string& bytes) {
  const sys::Opened opened = sys::Open(path, {.mode = sys::OpenMode::kRead});
  if (!opened.error.ok()) return sys::ReasonText(opened.error);
  std::array<char, 8192> chunk{};
  for (;;) {
    const sys::ReadResult got = sys::Read(opened.file, chunk);
    if (got.error != 0) return sys::ErrorText(got.error);
    if (got.size == 0) return {};
    bytes.append(chunk.data(), got.size);
    if (bytes.size() > kFileLimit) return "too large";
  }
}

// False with "PATH: REASON" in `error`; a .new left behind is removed.
bool Failed(const std::string& fresh, int number, std::string& error) {
  error = fresh + ": " + sys::ErrorText(number);
  static_cast<void>(sys::Remove(fresh));
  return false;
}

std::string DirectoryOf(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Replaces `path` by a file holding `bytes`, owned by the user alone (0600): written to
// `path`.new (a link or anything else there is removed, never followed), synced, renamed over
// `path`, and the directory synced so that the rename itself survives a crash.
bool ReplaceFile(const std::string& path, std::string_view bytes, std::string& error) {
  const std::string fresh = path + ".new";
  // A .new left by a run that was killed, or planted as a link, goes; the new one is ours alone.
  if (const int e = sys::Remove(fresh); e != 0 && !sys::IsNotFound(e)) {
    error = fresh + ": " + sys::ErrorText(e);
    return false;
  }
  sys::Opened made =
      sys::Open(fresh, {.mode = sys::OpenMode::kCreateNew, .links = sys::Links::kRefuse});
  if (!made.error.ok()) {
    error = fresh + ": " + sys::ReasonText(made.error);
    return false;
  }
  if (const int e = sys::WriteAll(made.file, bytes); e != 0) return Failed(fresh, e, error);
  if (const int e = sys::Sync(made.file); e != 0) return Failed(fresh, e, error);
  if (const int e = sys::Close(made.file); e != 0) return Failed(fresh, e, error);
  if (const int e = sys::Rename(fresh, path); e != 0) return Failed(fresh, e, error);
  static_cast<void>(sys::SyncDirectory(DirectoryOf(path)));
  return true;
}

}  // namespace

IssuedFor IssuedForOf(const Client& c, std::string_view logon) {
  return {c.provider, c.client_id, c.tenant, c.scope, c.token_url, std::string(logon)};
}

Error ReadTokenFile(const std::string& path, const IssuedFor& expected, Tokens& tokens) {
  if (const sys::InfoResult found = sys::InfoAt(path); sys::IsNotFound(found.error)) {
    return {Failure::kNotAuthorized, "There is no token file " + path + " yet."};
  }
  std::string bytes;
  if (const std::string why = ReadWhole(path, bytes); !why.empty()) {
    return {Failure::kTokenFile, "The token file " + path + " cannot be read: " + why + "."};
  }
  const Json json = Json::parse(bytes, nullptr, false);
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
  if (!ReplaceFile(path, json.dump(1, ' ', false, Json::error_handler_t::replace) + "\n", error)) {
    return {Failure::kTokenFile, "The token file could not be written: " + error + "."};
  }
  return {};
}

}  // namespace nimbel::oauth
