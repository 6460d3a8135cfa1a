// The state file of `onlynew`: the unique ids of the messages one account has already fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::state {

inline constexpr std::size_t kMaxUidLength = 70;
// The first line names the format; a reader of another format never takes its ids.
inline constexpr std::string_view kStateFormat = "nimbel-uid 1";

// Whose ids a state file holds: the account's server, port and user name.
struct Account {
  std::string_view popserver;
  std::uint16_t port = 0;
  std::string_view logon;
};

// Ids packed one after another, each ended by LF: about a twentieth of the memory of as many
// strings, which matters at tens of thousands of messages.
struct IdList {
  std::string bytes;
  std::vector<std::uint32_t> starts;  // where each id begins in `bytes`
};

void AddId(IdList& list, std::string_view id);
std::string_view IdAt(const IdList& list, std::size_t index);
// The indexes of the ids in the order of the ids they point to.
std::vector<std::uint32_t> SortedOrder(const IdList& list);
// The same ids, sorted and each once, for FindId.
IdList SortedIds(const IdList& list);
// Whether `sorted` (from SortedIds) holds `id`: a binary search.
bool FindId(const IdList& sorted, std::string_view id);
// Whether `id` is a unique id as POP3 has them: 1 to 70 characters from 0x21 to 0x7E.
bool IsUid(std::string_view id);

// What a state file held: no file, this account's ids, or another account's (not trusted).
enum class StateFound { kNone, kIds, kOtherAccount };
// Why a state file cannot be used: it can, a system call failed on it, or it is no state file.
enum class StateProblem { kNone, kSystem, kContent };

struct UidState {
  StateFound found = StateFound::kNone;
  IdList seen;  // sorted (SortedIds); empty unless kIds
  StateProblem problem = StateProblem::kNone;
  int err = 0;         // kSystem: the errno
  std::string reason;  // kContent: what is wrong, for the screen ("Line 3 is not a message id.")
};

// Reads the state file at `path` for `account`. A missing file is kNone; it is never changed.
[[nodiscard]] UidState ReadUidState(const std::string& path, const Account& account);
// The same for the file's bytes.
[[nodiscard]] UidState ParseUidState(std::string_view bytes, const Account& account);
// The file's bytes for `account` and `ids`, in their order.
std::string StateText(const Account& account, const IdList& ids);

// The failed step and its errno; ok() when the new state is in place and on the disk.
struct [[nodiscard]] StateWrite {
  std::string place;  // "writing nimbel.uid"
  int err = 0;
  bool ok() const { return err == 0; }
};

// Replaces the state file: a new file beside it (mode 0600), synced, renamed over the old one,
// and the directory synced. On a failure before the rename the old file is untouched.
StateWrite WriteUidState(const std::string& path, const Account& account, const IdList& ids);

}  // namespace nimbel::state
