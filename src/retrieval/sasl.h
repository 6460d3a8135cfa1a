// SASL for the POP3 AUTH command: the mechanisms as one table (name, initial response, answer
// to each challenge), base64, the command-length rule, and the AUTH dialogue itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "retrieval/dialogue.h"
#include "retrieval/settings.h"

namespace nimbel::retrieval {

// A command line, CR LF included, may hold at most this many octets.
inline constexpr std::size_t kCommandLimit = 255;
// The answer to a challenge that reports an error: the single byte 0x01, in base64.
inline constexpr std::string_view kErrorChallengeAnswer = "AQ==";

// What a mechanism's responses are made of.
struct SaslLogin {
  std::string_view logon;
  std::string_view secret;  // password or bearer token
  std::string_view host;
  std::uint16_t port = 0;
};

// How far one AUTH exchange has come, for a mechanism's answers.
struct SaslExchange {
  const SaslLogin& login;
  std::string encoded;         // the initial response, base64
  bool response_sent = false;  // on the AUTH line, or as the answer to the first challenge
  int challenges = 0;          // challenges answered after the response
};

// One mechanism: a new one is one row of the table and, for a challenge-response one, one
// answer function.
struct SaslMechanism {
  AuthMethod method;
  std::string_view name;                           // as on the AUTH line
  std::string (*initial)(const SaslLogin& login);  // not yet encoded; empty: none
  // The next line to send for the server's challenge (base64, after "+ "); nullopt ends the
  // exchange, and the reply stands as the server's answer.
  std::optional<std::string> (*answer)(std::string_view challenge, SaslExchange& exchange);
};

// The mechanism for `method`; nullptr for AuthMethod::kUser.
[[nodiscard]] const SaslMechanism* MechanismOf(AuthMethod method);

// Standard base64 with padding, no line breaks.
[[nodiscard]] std::string Base64(std::string_view bytes);

// The mechanism's name on the AUTH line ("PLAIN"); empty for AuthMethod::kUser.
[[nodiscard]] std::string_view MechanismName(AuthMethod method);

// The initial response, not yet encoded.
[[nodiscard]] std::string InitialResponse(AuthMethod method, const SaslLogin& login);

// "AUTH MECH RESPONSE" when that line with its CR LF stays within kCommandLimit, else
// "AUTH MECH" (the response then follows the server's "+ ").
[[nodiscard]] std::string AuthCommand(std::string_view mechanism, std::string_view encoded);

// AUTH with the configured mechanism; true when logged in. Every encoded response is added to
// the dialogue's secrets before it is sent.
[[nodiscard]] bool Authenticate(Dialogue& d);

}  // namespace nimbel::retrieval
