// Nimbel's own sentences for how a reply went wrong.
#pragma once

#include <chrono>
#include <string>

#include "smtp/reply.h"

namespace nimbel::smtp {

// "The mail server closed the connection.", "... sent nothing for N seconds.", "... answered
// with what is not SMTP.", or "The mail server refused." for a whole reply.
std::string ReplyReason(const Reply& reply, std::chrono::milliseconds idle_limit);

}  // namespace nimbel::smtp
