// Reading one server reply line and its three-character reply code.
#pragma once

#include <string>

#include "net/connection.h"

namespace nimbel::retrieval {

inline constexpr std::size_t kReplyLineLimit = 512;

// Never waits for a line to begin: false when nothing can be read now (line and flag
// untouched). True when one attempt was made: a line up to its LF taken (CRs dropped), or its
// first 512 characters, or the connection found closed, also silent past its idle limit
// within the line (`closed` set).
bool ReadReplyLine(net::Connection& c, net::LineBuffer& line, bool& closed);

// Waits for and takes exactly one reply line into `line`; returns its first three bytes
// (zero-padded), or "000" when the connection closed or stayed silent past its idle limit.
std::string ReadReply(net::Connection& c, net::LineBuffer& line, bool& connection_closed);

}  // namespace nimbel::retrieval
