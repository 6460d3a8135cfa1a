// The server's own words on a refusal: one line of its reply text, shown literally and safely,
// and what its response code (RFC 3206) tells the operator.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "net/tls.h"

namespace nimbel::present {

inline constexpr std::size_t kScreenWidth = 80;

// The operator's one line on why a TLS handshake failed.
[[nodiscard]] std::string_view TlsFailureWords(net::TlsResult result);

// The response codes that change the explanation of a refused login.
enum class ResponseCode { kNone, kAuth, kSysTemp, kInUse };

// The code in brackets right after "-ERR "; letter case does not matter.
[[nodiscard]] ResponseCode ResponseCodeOf(std::string_view reply);

// The markup line that explains a refusal with `code` (not kNone).
[[nodiscard]] std::string_view ResponseCodeText(ResponseCode code);

// `text` with control bytes and bytes above 126 as "?", cut to `width` characters.
[[nodiscard]] std::string PrintableText(std::string_view text, std::size_t width);

// The text after "-ERR " of an error reply (empty for any other line), each secret masked,
// control bytes and bytes above 126 as "?", cut to `width` characters.
[[nodiscard]] std::string ServerWords(std::string_view reply,
                                      std::initializer_list<std::string_view> secrets,
                                      std::size_t width);

}  // namespace nimbel::present
