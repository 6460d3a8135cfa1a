// The token file: the tokens of one grant and what they were issued for.
#pragma once

#include <string>
#include <string_view>

#include "oauth/client.h"
#include "oauth/token_endpoint.h"

namespace nimbel::oauth {

// Whom and what a grant belongs to; a file whose record differs is another account's.
struct IssuedFor {
  std::string provider;
  std::string client_id;
  std::string tenant;
  std::string scope;
  std::string token_url;
  std::string logon;
  bool operator==(const IssuedFor&) const = default;
};

[[nodiscard]] IssuedFor IssuedForOf(const Client& client, std::string_view logon);

// The tokens of `path`: kNotAuthorized when there is no such file, kTokenFile when it cannot
// be read or is not a token file, kOtherAccount when it was issued for something else than
// `expected` (the message names what differs, never a value).
[[nodiscard]] Error ReadTokenFile(const std::string& path, const IssuedFor& expected,
                                  Tokens& tokens);

// Replaces `path` as a whole (0600, written beside it, synced, renamed over it): a crash
// leaves the old file or the new one. kTokenFile with the system's reason on failure.
[[nodiscard]] Error WriteTokenFile(const std::string& path, const IssuedFor& issued_for,
                                   const Tokens& tokens);

}  // namespace nimbel::oauth
