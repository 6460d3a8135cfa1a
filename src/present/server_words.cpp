// The server's words on a refusal, shown as plain text on one line.
#include "present/server_words.h"

#include <algorithm>

#include "text/mask.h"
#include "text/strings.h"

namespace nimbel::present {
namespace {

constexpr std::string_view kErrPrefix = "-ERR";

// What follows "-ERR" and one blank; nullopt-like empty view for any other line.
std::string_view AfterErr(std::string_view reply) {
  if (!reply.starts_with(kErrPrefix)) return {};
  reply.remove_prefix(kErrPrefix.size());
  if (!reply.empty() && reply.front() == ' ') reply.remove_prefix(1);
  return reply;
}

bool StartsWithCode(std::string_view words, std::string_view code) {
  return words.size() >= code.size() && text::EqualNoCase(words.substr(0, code.size()), code);
}

}  // namespace

std::string_view TlsFailureWords(net::TlsResult result) {
  switch (result) {
    case net::TlsResult::kWrongName:
      return "The server's certificate is not for this host name.";
    case net::TlsResult::kFingerprintMismatch:
      return "The server's certificate does not match the fingerprint.";
    case net::TlsResult::kUntrusted:
      return "The server's certificate could not be verified.";
    default:
      return "The secure handshake with the server failed.";
  }
}

ResponseCode ResponseCodeOf(std::string_view reply) {
  const std::string_view words = AfterErr(reply);
  if (StartsWithCode(words, "[AUTH]")) return ResponseCode::kAuth;
  if (StartsWithCode(words, "[SYS/TEMP]")) return ResponseCode::kSysTemp;
  if (StartsWithCode(words, "[IN-USE]")) return ResponseCode::kInUse;
  return ResponseCode::kNone;
}

std::string_view ResponseCodeText(ResponseCode code) {
  if (code == ResponseCode::kAuth) return "|07The server refused these credentials.";
  return "|07The server asks to try again later.";
}

std::string PrintableText(std::string_view text, std::size_t width) {
  std::string shown(text.substr(0, width));
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte > 126) c = '?';
  }
  return shown;
}

std::string ServerWords(std::string_view reply, std::initializer_list<std::string_view> secrets,
                        std::size_t width) {
  return PrintableText(text::MaskSecrets(AfterErr(reply), secrets), width);
}

}  // namespace nimbel::present
