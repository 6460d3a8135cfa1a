// SASL for the POP3 AUTH command: the initial responses of PLAIN, XOAUTH2 and OAUTHBEARER,
// base64, the command-length rule, and the AUTH dialogue itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "retrieval/dialogue.h"
#include "retrieval/settings.h"

namespace nimbel::retrieval {

// A command line, CR LF included, may hold at most this many octets.
inline constexpr std::size_t kCommandLimit = 255;
// The answer to a challenge that reports an error: the single byte 0x01, in base64.
inline constexpr std::string_view kErrorChallengeAnswer = "AQ==";

// What a mechanism's initial response is made of.
struct SaslLogin {
  std::string_view logon;
  std::string_view secret;  // password or bearer token
  std::string_view host;
  std::uint16_t port = 0;
};

// Standard base64 with padding, no line breaks.
[[nodiscard]] std::string Base64(std::string_view bytes);

// The mechanism's name on the AUTH line ("PLAIN"); empty for AuthMethod::kUser.
[[nodiscard]] std::string_view MechanismName(AuthMethod method);

// The initial response, not yet encoded.
[[nodiscard]] std::string InitialResponse(AuthMethod method, const SaslLogin& login);

// "AUTH MECH RESPONSE" when that line with its CR LF stays within kCommandLimit, else
// "AUTH MECH" (the response then follows the server's "+ ").
[[nodiscard]] std::string AuthCommand(std::string_view mechanism, std::string_view encoded);

// AUTH with the configured mechanism, on the screen in the user name's row; true when logged
// in. A refusal is explained with the server's words.
[[nodiscard]] bool Authenticate(Dialogue& d);

}  // namespace nimbel::retrieval
