// Reading one server reply line and what it says.
#pragma once

#include <functional>
#include <span>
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

// One line of a reply that ends in a "." line: a whole line, a piece of a line over 4096 bytes
// (more of it follows), the last piece of such a line, or the "." line that ends the reply.
enum class ListLine { kWhole, kPiece, kTail, kEnd };
// How such a reply ended: its "." line came, the connection ended first, or a taker stopped.
enum class ListEnd { kEnded, kClosed, kStopped };

// What takes the lines of such a reply; a taker returning false stops the reading.
struct ListTaker {
  std::function<bool(std::string_view text, ListLine kind)> line{};
  // Unset: every line goes to `line`. Set: runs of whole lines ended by CR LF, "." line
  // included, as they stand in the buffer (the fast path for message text).
  std::function<bool(std::span<const char> bytes)> run{};
  std::function<bool()> idle{};  // before each wait for more
};

// Reads the lines that follow a "+OK" up to the "." line, as they arrive (never whole in
// memory); every wait is within the connection's idle limit.
[[nodiscard]] ListEnd ReadList(net::Connection& c, net::LineBuffer& line, const ListTaker& taker);

}  // namespace nimbel::retrieval
