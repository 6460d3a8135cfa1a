// Reading one server reply line and what it says.
#pragma once

#include <string_view>

#include "net/connection.h"

namespace nimbel::retrieval {

inline constexpr std::size_t kReplyLineLimit = 512;

// How a reply came back: "+OK" at its start, anything else, or no reply because the
// connection closed or stayed silent past its idle limit.
enum class ReplyStatus { kOk, kError, kClosed };

struct Reply {
  ReplyStatus status = ReplyStatus::kClosed;
  std::string_view line;  // the reply line (what came of it when closed), in the LineBuffer
  bool ok() const { return status == ReplyStatus::kOk; }
};

// Never waits for a line to begin: kNotYet when nothing can be read now (line untouched).
// Otherwise one attempt: a line taken up to its LF, whatever its length, its first 512
// characters kept (CRs dropped) and the rest discarded (kLine); or the connection found
// closed, also silent past its idle limit within the line (kClosed, with what came of it).
[[nodiscard]] net::LineResult ReadReplyLine(net::Connection& c, net::LineBuffer& line);

// Waits for and takes exactly one reply line into `line`.
[[nodiscard]] Reply ReadReply(net::Connection& c, net::LineBuffer& line);

}  // namespace nimbel::retrieval
