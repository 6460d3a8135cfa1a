// Fuzz target: ParseUidState on any bytes for an account from the input, against a reference
// reading of the state file's format; a state it accepts, written again by StateText, reads
// back as the same ids.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/feed.h"
#include "state/uid_state.h"

namespace {

using nimbel::fuzz::Require;
using nimbel::state::StateFound;
using nimbel::state::StateProblem;

constexpr std::size_t kHeader = 4;
constexpr std::size_t kLongestLine = 1024;

struct Expected {
  StateFound found = StateFound::kNone;
  std::set<std::string> ids;
  std::string reason;  // empty: no problem
};

Expected Fault(std::string reason) { return {StateFound::kNone, {}, std::move(reason)}; }

std::string LineName(std::size_t n) { return "Line " + std::to_string(n); }

bool IdLine(std::string_view line) {
  return !line.empty() && line.size() <= nimbel::state::kMaxUidLength &&
         std::all_of(line.begin(), line.end(), [](char c) { return c > ' ' && c < 127; });
}

// "nimbel-uid 1 HOST PORT LOGON": the host in any letter case, the rest exactly.
bool SameAccount(std::string_view line, const nimbel::state::Account& a) {
  std::string host(a.popserver);
  std::string first(line.substr(0, std::min(line.size(), 13 + host.size())));
  for (std::string* s : {&host, &first}) {
    for (char& c : *s) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
  return first == "NIMBEL-UID 1 " + host &&
         line.substr(first.size()) == " " + std::to_string(a.port) + " " + std::string(a.logon);
}

// Lines end at a LF; none may be longer than 1024 bytes; the last must be ended.
Expected Reference(std::string_view s, const nimbel::state::Account& account) {
  if (s.empty()) return Fault("It is empty.");
  Expected e;
  for (std::size_t n = 1; !s.empty(); ++n) {
    const std::size_t lf = s.find('\n');
    const std::string_view line = s.substr(0, lf);
    if (line.size() > kLongestLine) return Fault(LineName(n) + " is too long.");
    if (lf == s.npos) return Fault("Its last line has no end: the file was cut short.");
    s.remove_prefix(lf + 1);
    if (n == 1 && !line.starts_with("nimbel-uid 1 ")) {
      return Fault("Its first line does not name the format \"nimbel-uid 1\".");
    }
    if (n == 1 && !SameAccount(line, account)) return {StateFound::kOtherAccount, {}, {}};
    if (n == 1) continue;
    if (!IdLine(line)) return Fault(LineName(n) + " is not a message id.");
    e.ids.emplace(line);
  }
  e.found = StateFound::kIds;
  return e;
}

std::set<std::string> IdsOf(const nimbel::state::IdList& list) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < list.starts.size(); ++i) {
    ids.emplace(nimbel::state::IdAt(list, i));
  }
  return ids;
}

// Configuration values hold no line end; a host name no blank either.
std::string ValueOf(std::string_view bytes, std::string_view banned) {
  std::string value(bytes);
  std::replace_if(
      value.begin(), value.end(), [&](char c) { return banned.find(c) != banned.npos; }, 'x');
  return value;
}

}  // namespace

// Input: the port (two bytes, low first), the lengths of the host and of the user name, those
// two, then the state file's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::string_view rest = nimbel::fuzz::Rest(data, size, kHeader);
  const std::size_t host_length = std::min<std::size_t>(data[2] % 32, rest.size());
  const std::size_t logon_length = std::min<std::size_t>(data[3] % 64, rest.size() - host_length);
  const std::string host = ValueOf(rest.substr(0, host_length), std::string_view(" \r\n\0", 4));
  const std::string logon = ValueOf(rest.substr(host_length, logon_length), "\r\n");
  const nimbel::state::Account account{host, static_cast<std::uint16_t>(data[0] | data[1] << 8),
                                       logon};
  const std::string_view bytes = rest.substr(host_length + logon_length);

  const nimbel::state::UidState got = nimbel::state::ParseUidState(bytes, account);
  const Expected want = Reference(bytes, account);
  Require(got.reason == want.reason, "the state's fault differs from the reference's");
  Require((got.problem == StateProblem::kContent) == !want.reason.empty(),
          "a fault without its reason, or a reason without a fault");
  Require(!want.reason.empty() || got.found == want.found,
          "whose ids the file holds differs from the reference's");
  Require(IdsOf(got.seen) == want.ids, "the ids differ from the reference's");
  Require(nimbel::state::SortedIds(got.seen).bytes == got.seen.bytes, "the ids are not sorted");
  if (got.found != StateFound::kIds) return 0;

  const std::string again = nimbel::state::StateText(account, got.seen);
  const nimbel::state::UidState back = nimbel::state::ParseUidState(again, account);
  Require(back.problem == StateProblem::kNone && back.found == StateFound::kIds,
          "a state written by StateText is refused");
  Require(back.seen.bytes == got.seen.bytes && back.seen.starts == got.seen.starts,
          "the ids written by StateText read back as other ids");
  return 0;
}
