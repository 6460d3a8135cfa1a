// Base64 and the PLAIN mechanism's one message.
#include "smtp/plain.h"

#include <cstdint>

namespace nimbel::smtp {

// Encodes each three bytes as four base64 digits, and with that the NUL-separated user and
// password.
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t k = 0; k < 3; ++k) {
      // The unsigned cast keeps a byte above 0x7f from spreading sign bits over the group.
      const auto byte = k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u;
      group = group << 8 | byte;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 digits, "=" the rest: "M" gives "TQ==".
      out.push_back(k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

std::string PlainResponse(std::string_view user, std::string_view password) {
  // Made by count, as a "\0" literal would give an empty string.
  std::string message(1, '\0');
  message.append(user);
  message.push_back('\0');
  message.append(password);
  return Base64(message);
}

}  // namespace nimbel::smtp
