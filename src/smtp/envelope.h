// The envelope of a message: its addresses as MAIL FROM and RCPT TO carry them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbel::smtp {

// The address inside one pair of angle brackets, or the text as it is; nullopt when it could
// not stand in a command: empty (unless `may_be_empty`), or holding a space, a control
// character, a byte above 126, or an angle bracket of its own.
[[nodiscard]] std::optional<std::string> UsableAddress(std::string_view text, bool may_be_empty);

// The address of the first Return-Path header of `message` (its SMTP form: CR LF line ends);
// "" when it has none or an unusable one, so the sender is the null sender.
std::string ReturnPathOf(std::string_view message);

}  // namespace nimbel::smtp
