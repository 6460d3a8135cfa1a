// The provider presets, their overrides and the settings they refuse; PKCE's S256.
#include "oauth/client.h"

#include <gtest/gtest.h>

#include "oauth/pkce.h"

namespace nimbel::oauth {
namespace {

// Hands settings to MakeClient and checks the client it fills in, or the kSettings error with its
// message when they cannot make one. The last test covers the two PKCE helpers, ChallengeOf
// against a published pair and RandomText for length, alphabet and freshness.
TEST(MakeClient, PresetsFillEndpointsAndScope) {
  Client c;
  ASSERT_EQ(MakeClient({.provider = "Microsoft", .client_id = "id"}, c).kind, Failure::kNone);
  EXPECT_EQ(c.token_url, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  EXPECT_EQ(c.device_url, "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode");
  EXPECT_EQ(c.scope, kMicrosoftScope);
  EXPECT_TRUE(UsesDeviceFlow(c));
  // The same client object is filled again, so values left from the call before must be replaced:
  // "consumers" now stands where "common" was.
  ASSERT_EQ(MakeClient({.provider = "microsoft", .client_id = "id", .tenant = "consumers"}, c).kind,
            Failure::kNone);
  EXPECT_EQ(c.auth_url, "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize");
  ASSERT_EQ(MakeClient({.provider = "google", .client_id = "id", .client_secret = "s"}, c).kind,
            Failure::kNone);
  EXPECT_FALSE(UsesDeviceFlow(c));  // no mail scope in Google's device flow
  EXPECT_EQ(c.scope, kGoogleScope);
  EXPECT_EQ(c.token_url, "https://oauth2.googleapis.com/token");
  EXPECT_FALSE(c.auth_extras.empty());
  ASSERT_EQ(MakeClient({.provider = "google", .client_id = "id", .scope = "other"}, c).kind,
            Failure::kNone);
  EXPECT_EQ(c.scope, "other");
}

TEST(MakeClient, RefusesWhatMakesNoClient) {
  // In order: an unknown provider, no client id, a tenant that would change the address, a missing
  // token endpoint, no endpoint for the user to sign in at, no scope, and a token endpoint over
  // plain http on another host.
  const ClientSettings kCases[] = {
      {.provider = "yahoo", .client_id = "id"},
      {.provider = "microsoft"},
      {.provider = "microsoft", .client_id = "id", .tenant = "../evil?x="},
      {.provider = "custom", .client_id = "id", .auth_url = "https://a/auth", .scope = "s"},
      {.provider = "custom", .client_id = "id", .token_url = "https://a/token", .scope = "s"},
      {.provider = "custom",
       .client_id = "id",
       .device_url = "https://a/d",
       .token_url = "https://a/t"},
      {.provider = "custom",
       .client_id = "id",
       .device_url = "https://a/d",
       .token_url = "http://example.com/t",
       .scope = "s"},
  };
  for (const ClientSettings& s : kCases) {
    Client c;
    const Error e = MakeClient(s, c);
    EXPECT_EQ(e.kind, Failure::kSettings) << s.provider << " " << s.token_url;
    EXPECT_FALSE(e.message.empty());
  }
}

TEST(ChallengeOf, MatchesTheS256ExampleAndRandomTextIsFreshBase64Url) {
  // RFC 7636 appendix B.
  EXPECT_EQ(ChallengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto a = RandomText(32);
  const auto b = RandomText(32);
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(a->size(), 43u);  // 43 to 128 characters for a verifier
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

}  // namespace
}  // namespace nimbel::oauth
