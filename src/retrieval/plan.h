// The plan of a run: which messages to fetch, in order, and whether each is deleted once it is
// safe; and the commands that walk it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbel::retrieval {

struct Plan {
  std::int32_t count = 0;               // every message 1 to count, unless `numbers` is used
  bool listed = false;                  // fetch `numbers` instead (onlynew: the new ones)
  std::vector<std::int32_t> numbers{};  // in server order
  bool delete_each = false;
};

// The connection's queue is topped up to this many bytes when the server pipelines; the
// socket holds what it takes.
inline constexpr std::size_t kQueueAhead = 4096;

// The messages the plan fetches.
[[nodiscard]] std::size_t MessagesOf(const Plan& plan);
// The number of the plan's message `i` (from 0).
[[nodiscard]] std::int32_t NumberAt(const Plan& plan, std::size_t i);
// The commands that walk the plan: a RETR per message, each followed by its DELE if deleting.
[[nodiscard]] std::size_t CommandsOf(const Plan& plan);
// The plan's command `i` (from 0), without CR LF.
[[nodiscard]] std::string CommandAt(const Plan& plan, std::size_t i);

}  // namespace nimbel::retrieval
