// Fuzz target: ReadUidListing on any bytes after UIDL's +OK, against a reference reading of the
// listing rule. What it accepts is one valid, unique id for each message 1 to the count, as
// the reference reads them; and where either finds a fault, both find the same one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/feed.h"
#include "retrieval/onlynew.h"

namespace {

using nimbel::fuzz::Require;
using nimbel::retrieval::UidlProblem;

// Past this a line reaches the reader in pieces; no listing line is near it.
constexpr std::size_t kWholeLine = nimbel::net::kLineBufferSize - 1;
constexpr std::size_t kHeader = 2;

struct Expected {
  std::vector<std::string> ids;
  UidlProblem problem = UidlProblem::kNone;
  std::size_t line = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "n id": n in 1 to 10 decimal digits worth `n`, one blank, then 1 to 70 characters from '!'
// to '~'.
bool GoodLine(std::string_view line, std::size_t n) {
  const std::size_t space = line.find(' ');
  if (space == 0 || space == line.npos || space > 10) return false;
  std::uint64_t value = 0;
  for (const char c : line.substr(0, space)) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::string_view id = line.substr(space + 1);
  const bool printable =
      std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 127; });
  return value == n && !id.empty() && id.size() <= 70 && printable;
}

Expected Stop(Expected e, UidlProblem problem, std::size_t line) {
  e.problem = problem;
  e.line = line;
  return e;
}

// Lines end at a LF (a CR before it goes with it); a line without one is cut short.
Expected Reference(std::string_view s, std::size_t count) {
  Expected e;
  for (std::size_t n = 1;; ++n) {
    if (s.empty()) return Stop(e, UidlProblem::kClosed, 0);
    const std::size_t lf = s.find('\n');
    std::string_view line = s.substr(0, lf);
    const bool whole = lf != s.npos && lf < kWholeLine;
    if (line.ends_with('\r') && lf != s.npos) line.remove_suffix(1);
    s.remove_prefix(lf == s.npos ? s.size() : lf + 1);
    if (whole && line == ".") break;
    if (n > count) return Stop(e, UidlProblem::kCount, n);
    if (!whole || !GoodLine(line, n)) return Stop(e, UidlProblem::kBadLine, n);
    e.ids.emplace_back(line.substr(line.find(' ') + 1));
  }
  if (e.ids.size() != count) return Stop(e, UidlProblem::kCount, 0);
  const std::set<std::string> distinct(e.ids.begin(), e.ids.end());
  if (distinct.size() != e.ids.size()) return Stop(e, UidlProblem::kDuplicate, 0);
  return e;
}

}  // namespace

// Input: the STAT count (two bytes, low first), then the listing as the server sends it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::int32_t count = data[0] | data[1] << 8;
  const std::string_view listing = nimbel::fuzz::Rest(data, size, kHeader);
  nimbel::net::Connection c = nimbel::fuzz::HeldBytes(listing);
  nimbel::net::LineBuffer line;
  const nimbel::retrieval::UidListing got = nimbel::retrieval::ReadUidListing(c, line, count);
  const Expected want = Reference(listing, static_cast<std::size_t>(count));
  Require(got.problem == want.problem, "the listing's fault differs from the reference's");
  if (got.problem == UidlProblem::kBadLine) {
    Require(got.line == want.line, "the unusable line is another than the reference's");
  }
  if (got.problem != UidlProblem::kNone) return 0;
  Require(got.ids.starts.size() == want.ids.size(), "not one id for each message");
  Require(nimbel::retrieval::UniqueIds(got.ids), "an accepted listing repeats an id");
  for (std::size_t i = 0; i < want.ids.size(); ++i) {
    const std::string_view id = nimbel::state::IdAt(got.ids, i);
    Require(nimbel::state::IsUid(id), "an accepted id is no unique id");
    Require(id == want.ids[i], "an id differs from the reference's");
  }
  return 0;
}
