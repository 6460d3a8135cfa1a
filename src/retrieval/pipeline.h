// Pipelining: the commands of the message loop queued ahead of their replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"

namespace nimbel::retrieval {

struct Dialogue;

// The messages to fetch, in order, and whether each is deleted once retrieved.
struct Batch {
  std::size_t count = 0;
  std::function<std::int32_t(std::size_t)> number_at;  // the i-th message's number, i < count
  bool delete_each = false;
};

// The batch's commands (RETR n, then DELE n when deleting) and how far they have gone.
struct Pipeline {
  Batch batch;
  std::size_t queued = 0;    // commands queued on the connection so far
  std::size_t answered = 0;  // replies the session has come to so far
};

// The connection's queue is topped up to this many bytes; the socket holds what it takes.
inline constexpr std::size_t kQueueAhead = 4096;

// Queues commands while the connection's queue holds less than kQueueAhead bytes, then sends
// what the socket takes now, without waiting.
void QueueAhead(net::Connection& c, Pipeline& p);
// With PIPELINING listed: sets up `d.pipeline` for `batch` and queues its first commands;
// else does nothing, and each command goes out when its turn comes.
void StartPipeline(Dialogue& d, Batch batch);
// With PIPELINING listed: sends `commands` (without CR LF) at once, in order, so that each one's
// turn only reads its reply; else does nothing, and each goes out when its turn comes.
void SendAhead(Dialogue& d, const std::vector<std::string>& commands);
// Whether a command's turn only reads its reply (it went out ahead), is to be sent now, or is
// not the one queued next: the loop and the batch disagree, and no reply can be trusted.
enum class Queued { kAhead, kNotQueued, kOutOfStep };
// For the loop's `command` (without CR LF): kAhead counts its reply as come to and tops the
// queue up, so the caller only reads the reply.
[[nodiscard]] Queued TakeQueuedCommand(Dialogue& d, std::string_view command);
// True while the pipeline has a command whose reply the session has not come to.
[[nodiscard]] bool RepliesDue(const Pipeline& p);

}  // namespace nimbel::retrieval
