// Reading SMTP's replies: one or more lines, "250-" going on and "250 " ending, the last
// line's code deciding; and the extensions an EHLO reply lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"

namespace nimbel::smtp {

// What each line of a reply keeps: the first 512 characters, CRs dropped.
inline constexpr std::size_t kReplyLineLimit = 512;
// More lines than this in one reply are not SMTP: the reply counts as malformed.
inline constexpr std::size_t kReplyLinesLimit = 1000;

// How a reading ended: a whole reply, lines that are not SMTP, the connection closed, or the
// server silent past the idle limit.
enum class ReplyStatus { kReply, kMalformed, kClosed, kSilent };

struct Reply {
  ReplyStatus status = ReplyStatus::kClosed;
  int code = 0;                    // the last line's code; 0 without a whole reply
  std::vector<std::string> lines;  // each line as received (its code included)
  // The last line: the one to show for a refusal.
  std::string_view last() const { return lines.empty() ? std::string_view() : lines.back(); }
  bool positive() const { return status == ReplyStatus::kReply && code / 100 == 2; }
};

// Waits for and takes one whole reply, sending what is queued on `c` while it waits (so a
// pipelined group goes out as its replies come in). Every wait is within the idle limit.
[[nodiscard]] Reply ReadReply(net::Connection& c, net::LineBuffer& line);

// What the server offers after EHLO (or LHLO).
struct Extensions {
  bool pipelining = false;
  bool eight_bit_mime = false;
  bool starttls = false;
  bool size = false;
  std::uint64_t size_limit = 0;   // SIZE's number; 0: none stated
  std::vector<std::string> auth;  // AUTH's mechanisms, in upper case
};

// The extensions of a positive EHLO reply: each line after the first names one.
Extensions ParseExtensions(const Reply& reply);

}  // namespace nimbel::smtp
