// Which messages are new: the server's unique ids (UIDL) against the state file, and the
// state that a run leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"
#include "retrieval/dialogue.h"
#include "state/uid_state.h"

namespace nimbel::retrieval {

// Where the UIDL listing went wrong; kNone: one id for each message 1 to the STAT count.
enum class UidlProblem { kNone, kClosed, kBadLine, kCount, kDuplicate };

struct UidListing {
  state::IdList ids;  // the id of message n at index n - 1
  UidlProblem problem = UidlProblem::kNone;
  std::size_t line = 0;  // kBadLine: the listing's line (from 1)
};

// The id of one listing line "n id", where n must be `expected`; nullopt for any other line.
[[nodiscard]] std::optional<std::string_view> ParseUidlLine(std::string_view line,
                                                            std::int32_t expected);
// Takes the listing that follows UIDL's +OK, through its "." line, as it arrives (never whole in
// memory); waits within the connection's idle limit.
[[nodiscard]] UidListing ReadUidListing(net::Connection& c, net::LineBuffer& line,
                                        std::int32_t count);
// Whether the listing's ids are unique: a repeated id could hide a new message behind an old one.
[[nodiscard]] bool UniqueIds(const state::IdList& ids);

// The numbers of the messages whose ids are not in `seen` (sorted), in server order.
std::vector<std::int32_t> NewNumbers(const state::IdList& server, const state::IdList& seen);

// Whether the messages fetched this run were deleted on the server (and so leave the state).
enum class Deletion { kKept, kDeleted };

// The state after a run that fetched every new message: the server's ids, in its order, except
// the fetched ones that were deleted; ids no longer on the server are gone.
state::IdList NextState(const state::IdList& server, const state::IdList& seen, Deletion deletion);

// What the transfer needs of a run with onlynew.
struct NewMail {
  state::UidState state;
  state::IdList server;
  std::vector<std::int32_t> numbers;  // to fetch, in server order
};

// The state file and UIDL, after STAT counted `count` (>= 0) messages: the new messages, or
// nullopt when the session ends here (the listener is told why; a file's failure is kept
// in d.result).
[[nodiscard]] std::optional<NewMail> FindNewMail(Dialogue& d, std::int32_t count);
// After every new message is in the synced mailbox: writes the state when it changed. False
// when writing failed (kept in d.result); nothing may be sent then. A check never writes it.
[[nodiscard]] bool SaveState(Dialogue& d, const NewMail& mail);
// A check without onlynew: whether UIDL gives a usable listing of `count` ids, told as
// Succeeded(kListIds) or the notice kNoIds; never a failure, as a run would not ask.
void ProbeIds(Dialogue& d, std::int32_t count);

}  // namespace nimbel::retrieval
