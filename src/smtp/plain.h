// AUTH PLAIN's response (RFC 4616): the user and password, base64 encoded.
#pragma once

#include <string>
#include <string_view>

namespace nimbel::smtp {

// Base64 (RFC 4648 section 4, with padding) of `bytes`.
std::string Base64(std::string_view bytes);
// base64("\0" user "\0" password): no authorisation identity of its own.
std::string PlainResponse(std::string_view user, std::string_view password);

}  // namespace nimbel::smtp
