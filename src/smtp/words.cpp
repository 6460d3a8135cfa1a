// The sentences for a failed reply; the reply line itself is shown beside them.
#include "smtp/words.h"

namespace nimbel::smtp {

std::string ReplyReason(const Reply& reply, std::chrono::milliseconds idle_limit) {
  switch (reply.status) {
    case ReplyStatus::kReply:
      return "The mail server refused.";
    case ReplyStatus::kMalformed:
      return "The mail server answered with what is not SMTP.";
    case ReplyStatus::kClosed:
      return "The mail server closed the connection.";
    case ReplyStatus::kSilent:
      break;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count();
  return "The mail server sent nothing for " + std::to_string(seconds) + " seconds.";
}

}  // namespace nimbel::smtp
