// Fuzz target: the AUTH exchange (Authenticate) with each mechanism against any server
// replies and challenges. It ends after at most 8 answers; every line after AUTH is base64
// ("AQ==" included) of the response or of the error byte, the response goes out exactly once,
// the secret never in clear, and no failure's reply keeps a copy of a secret.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/feed.h"
#include "fuzz/recorder.h"
#include "retrieval/dialogue.h"
#include "retrieval/sasl.h"
#include "text/mask.h"

namespace {

using nimbel::fuzz::Require;
using nimbel::retrieval::AuthMethod;

constexpr std::size_t kHeader = 3;
constexpr std::size_t kMostAnswers = 8;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::array<AuthMethod, 3> kMethods = {AuthMethod::kPlain, AuthMethod::kXoauth2,
                                                AuthMethod::kOauthBearer};

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string out;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const std::size_t v = kAlphabet.find(text[i]);
    if (v == kAlphabet.npos) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.append(
          {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)});
    }
  }
  if (pad == 2) out += static_cast<char>(bits >> 4);
  if (pad == 1) out.append({static_cast<char>(bits >> 10), static_cast<char>(bits >> 2)});
  return out;
}

// The lines sent, each of which must end in CR LF.
std::vector<std::string> LinesOf(std::string_view sent) {
  std::vector<std::string> lines;
  while (!sent.empty()) {
    const std::size_t end = sent.find("\r\n");
    Require(end != sent.npos, "a line sent without its CR LF");
    lines.emplace_back(sent.substr(0, end));
    sent.remove_prefix(end + 2);
  }
  return lines;
}

// A value as the configuration gives it: no line end within.
std::string ValueOf(std::string_view bytes) {
  std::string value(bytes);
  std::replace_if(
      value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, 'x');
  return value;
}

bool HoldsCopyOrEndPiece(std::string_view text, std::string_view secret) {
  if (secret.empty() || secret.find('*') != secret.npos) return false;
  if (text.find(secret) != text.npos) return true;
  for (std::size_t n = nimbel::text::kShortestPiece; n < secret.size(); ++n) {
    if (text.ends_with(secret.substr(0, n))) return true;
  }
  return false;
}

struct Run {
  AuthMethod method;
  std::string logon, password;
  std::vector<std::string> lines;  // sent
  std::vector<std::string> replies;
};

// The AUTH line: the mechanism, and the response when it fits; the response's bytes.
std::string CheckAuthLine(const Run& r, std::string_view encoded_on_line) {
  const std::string head = "AUTH " + std::string(nimbel::retrieval::MechanismName(r.method));
  Require(r.lines.front().starts_with(head), "the first line is not the mechanism's AUTH");
  Require(r.lines.front().size() + 2 <= nimbel::retrieval::kCommandLimit,
          "the AUTH line longer than a command may be");
  if (encoded_on_line.empty()) return {};
  const auto response = Decode(encoded_on_line);
  Require(response.has_value(), "the response on the AUTH line is not base64");
  return *response;
}

void CheckExchange(const Run& r) {
  Require(!r.lines.empty(), "no AUTH line sent");
  const std::string& auth = r.lines.front();
  const std::size_t cut = auth.find(' ', 5);
  std::string response = CheckAuthLine(r, cut == auth.npos ? "" : auth.substr(cut + 1));
  Require(r.lines.size() <= 1 + kMostAnswers, "more than 8 challenges answered");
  std::size_t responses = response.empty() ? 0 : 1;
  for (std::size_t i = 1; i < r.lines.size(); ++i) {
    const auto bytes = Decode(r.lines[i]);
    Require(bytes.has_value(), "an answer to a challenge is not base64");
    if (*bytes == "\x01") continue;
    if (response.empty()) response = *bytes;
    Require(*bytes == response, "an answer is neither the response nor the error byte");
    ++responses;
  }
  Require(responses <= 1, "the response sent more than once");
  Require(response.empty() || response.find(r.password) != response.npos,
          "the response does not carry the secret");
}

void CheckSecrecy(const Run& r) {
  const bool base64_like =
      r.password.find_first_not_of(std::string(kAlphabet) + "=") == std::string::npos;
  // The AUTH line's own words are no part of what carries the secret.
  const std::size_t head = 6 + nimbel::retrieval::MechanismName(r.method).size();
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    const std::string_view sent =
        std::string_view(r.lines[i]).substr(i == 0 ? std::min(head, r.lines[0].size()) : 0);
    Require(base64_like || sent.find(r.password) == sent.npos, "the secret sent in clear");
  }
  const nimbel::retrieval::SaslLogin login{r.logon, r.password, "pop.example", 110};
  const std::string encoded =
      nimbel::retrieval::Base64(nimbel::retrieval::InitialResponse(r.method, login));
  for (const std::string& reply : r.replies) {
    Require(!HoldsCopyOrEndPiece(reply, r.password), "a failure's reply shows the secret");
    Require(!HoldsCopyOrEndPiece(reply, encoded), "a failure's reply shows the response");
  }
}

}  // namespace

// Input: the mechanism, the lengths of the user name and the secret, those two, then the
// server's replies to AUTH and to each answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::string_view rest = nimbel::fuzz::Rest(data, size, kHeader);
  const std::size_t logon_length = std::min<std::size_t>(data[1], rest.size());
  const std::size_t secret_length = std::min<std::size_t>(data[2], rest.size() - logon_length);
  Run r{kMethods[data[0] % kMethods.size()],
        ValueOf(rest.substr(0, logon_length)),
        ValueOf(rest.substr(logon_length, secret_length)),
        {},
        {}};
  if (r.password.empty()) return 0;  // the configuration requires one
  nimbel::fuzz::Wire wire = nimbel::fuzz::MakeWire(rest.substr(logon_length + secret_length));
  const nimbel::retrieval::Options options{
      .popserver = "pop.example", .logon = r.logon, .password = r.password, .auth = r.method};
  nimbel::fuzz::Recorder events;
  nimbel::retrieval::Dialogue d{
      .options = options, .events = events, .connection = std::move(wire.client)};
  d.secrets.push_back(options.password);  // as the session starts every dialogue
  static_cast<void>(nimbel::retrieval::Authenticate(d));
  r.lines = LinesOf(nimbel::fuzz::Sent(wire));
  r.replies = events.replies;
  CheckExchange(r);
  CheckSecrecy(r);
  return 0;
}
