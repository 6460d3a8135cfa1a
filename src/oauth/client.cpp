// The provider presets and how the settings override them.
#include <algorithm>
#include <cctype>

#include "oauth/client.h"

namespace nimbel::oauth {
namespace {

constexpr std::string_view kMicrosoftBase = "https://login.microsoftonline.com/";

// common, consumers, organizations, a GUID or a domain: letters, digits, '.' and '-' only,
// since it becomes part of every endpoint's path.
bool IsTenant(std::string_view tenant) {
  return !tenant.empty() && tenant.size() <= 253 &&
         std::all_of(tenant.begin(), tenant.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
         });
}

void Microsoft(std::string_view tenant, Client& c) {
  const std::string base = std::string(kMicrosoftBase) + std::string(tenant) + "/oauth2/v2.0/";
  c.tenant = tenant;
  c.device_url = base + "devicecode";
  c.auth_url = base + "authorize";
  c.token_url = base + "token";
  c.scope = kMicrosoftScope;
}

// Google has no mail scope in its device flow: the loopback flow, and a refresh token only
// when asked for offline access with consent.
void Google(Client& c) {
  c.auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  c.token_url = "https://oauth2.googleapis.com/token";
  c.scope = kGoogleScope;
  c.auth_extras = {{"access_type", "offline"}, {"prompt", "consent"}};
}

void Override(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

Error Check(const Client& c) {
  for (const std::string* url : {&c.device_url, &c.auth_url, &c.token_url}) {
    if (!url->empty() && !http::IsAllowedUrl(*url)) {
      return {Failure::kSettings, "The OAuth2 endpoint " + *url + " is not an https address."};
    }
  }
  if (c.token_url.empty()) return {Failure::kSettings, "Please define oauthtokenurl"};
  if (c.device_url.empty() && c.auth_url.empty()) {
    return {Failure::kSettings, "Please define oauthdeviceurl or oauthauthurl"};
  }
  if (c.scope.empty()) return {Failure::kSettings, "Please define oauthscope"};
  return {};
}

}  // namespace

Error MakeClient(const ClientSettings& s, Client& c) {
  c = Client{};
  c.provider = s.provider;
  std::transform(c.provider.begin(), c.provider.end(), c.provider.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const std::string tenant = s.tenant.empty() ? "common" : s.tenant;
  if (c.provider == "microsoft" && !IsTenant(tenant)) {
    return {Failure::kSettings, "The oauthtenant is not a tenant name or id."};
  }
  if (c.provider == "microsoft") Microsoft(tenant, c);
  if (c.provider == "google") Google(c);
  if (c.provider != "microsoft" && c.provider != "google" && c.provider != "custom") {
    return {Failure::kSettings, "The oauth setting is microsoft, google or custom."};
  }
  if (s.client_id.empty()) return {Failure::kSettings, "Please define oauthclientid"};
  c.client_id = s.client_id;
  c.client_secret = s.client_secret;
  c.cafile = s.cafile;
  Override(c.device_url, s.device_url);
  Override(c.auth_url, s.auth_url);
  Override(c.token_url, s.token_url);
  Override(c.scope, s.scope);
  return Check(c);
}

}  // namespace nimbel::oauth
