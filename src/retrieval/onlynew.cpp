// Fetching only new messages: the UIDL listing read as a stream and set against the state.
#include "retrieval/onlynew.h"

#include <algorithm>

#include "retrieval/reply.h"
#include "text/mask.h"
#include "text/text.h"

namespace nimbel::retrieval {
namespace {

constexpr std::size_t kMaxNumberDigits = 10;

state::Account AccountOf(const Options& s) { return {s.popserver, PortOf(s), s.logon}; }

std::string ListingFault(const UidListing& listing) {
  switch (listing.problem) {
    case UidlProblem::kClosed:
      return "The server ended the list of message ids early.";
    case UidlProblem::kBadLine:
      return "Line " + std::to_string(listing.line) + " of the list of message ids is unusable.";
    case UidlProblem::kDuplicate:
      return "The server gave two messages the same id.";
    default:
      return "The list of message ids does not match the message count.";
  }
}

// Ends the dialogue politely where nothing has changed on the server.
void QuitUnchanged(Dialogue& d) { static_cast<void>(Command(d, "QUIT")); }

// The state file, or nullopt when it cannot be used (the listener is told why).
std::optional<state::UidState> LoadState(Dialogue& d) {
  const std::string path = UidFileOf(d.options);
  state::UidState state = state::ReadUidState(path, AccountOf(d.options));
  if (state.problem == state::StateProblem::kSystem) {
    d.result.failure =
        runtime::SystemFailureOf(state.err, "reading " + path, runtime::Direction::kRead);
    Fail(d, {.step = Step::kState, .fault = Fault::kSystem, .subject = path});
    return std::nullopt;
  }
  if (state.problem == state::StateProblem::kContent) {
    Fail(
        d,
        {.step = Step::kState, .fault = Fault::kBadState, .detail = state.reason, .subject = path});
    QuitUnchanged(d);
    return std::nullopt;
  }
  return state;
}

// UIDL and its listing, or nullopt when the server cannot give it (the listener is told why).
std::optional<state::IdList> ListIds(Dialogue& d, std::int32_t count) {
  const Answer uidl = Command(d, "UIDL");
  if (uidl == Answer::kStopped) return std::nullopt;
  if (uidl == Answer::kRefused) {
    FailOnReply(d, Step::kListIds);
    QuitUnchanged(d);
    return std::nullopt;
  }
  UidListing listing = ReadUidListing(d.connection, d.line, count);
  if (listing.problem == UidlProblem::kNone) {
    d.events.Succeeded(Step::kListIds);
    return std::move(listing.ids);
  }
  // No QUIT: the rest of a broken listing could be taken for its reply; a dropped connection
  // changes nothing on the server either.
  const std::string fault = ListingFault(listing);
  Fail(d, {.step = Step::kListIds, .fault = Fault::kBadListing, .detail = fault});
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> ParseUidlLine(std::string_view line, std::int32_t expected) {
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos || space > kMaxNumberDigits) return {};
  const std::string_view number = line.substr(0, space);
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  const text::NumberResult n = text::TextToNumber(number);
  if (!n.ok() || n.value != expected) return {};
  const std::string_view id = line.substr(space + 1);
  if (!state::IsUid(id)) return {};
  return id;
}

UidListing ReadUidListing(net::Connection& c, net::LineBuffer& line, std::int32_t count) {
  UidListing listing;
  listing.ids.starts.reserve(static_cast<std::size_t>(std::min(count, 1 << 16)));
  std::int64_t n = 0;
  const ListTaker taker{.line = [&](std::string_view text, ListLine kind) {
    if (kind == ListLine::kEnd) return true;
    ++n;
    const auto id = kind != ListLine::kWhole || n > count
                        ? std::nullopt
                        : ParseUidlLine(text, static_cast<std::int32_t>(n));
    if (!id) {
      listing.problem = n > count ? UidlProblem::kCount : UidlProblem::kBadLine;
      listing.line = static_cast<std::size_t>(n);
      return false;
    }
    state::AddId(listing.ids, *id);
    return true;
  }};
  const ListEnd end = ReadList(c, line, taker);
  if (end == ListEnd::kClosed) listing.problem = UidlProblem::kClosed;
  if (end != ListEnd::kEnded) return listing;
  if (listing.ids.starts.size() != static_cast<std::size_t>(count)) {
    listing.problem = UidlProblem::kCount;
  } else if (!UniqueIds(listing.ids)) {
    listing.problem = UidlProblem::kDuplicate;
  }
  return listing;
}

bool UniqueIds(const state::IdList& ids) {
  const std::vector<std::uint32_t> order = state::SortedOrder(ids);
  const auto same = [&ids](auto a, auto b) { return state::IdAt(ids, a) == state::IdAt(ids, b); };
  return std::adjacent_find(order.begin(), order.end(), same) == order.end();
}

std::vector<std::int32_t> NewNumbers(const state::IdList& server, const state::IdList& seen) {
  std::vector<std::int32_t> numbers;
  for (std::size_t i = 0; i < server.starts.size(); ++i) {
    if (!state::FindId(seen, state::IdAt(server, i)))
      numbers.push_back(static_cast<std::int32_t>(i + 1));
  }
  return numbers;
}

state::IdList NextState(const state::IdList& server, const state::IdList& seen, Deletion deletion) {
  state::IdList next;
  for (std::size_t i = 0; i < server.starts.size(); ++i) {
    const std::string_view id = state::IdAt(server, i);
    // Every message not seen before was fetched this run.
    if (deletion == Deletion::kKept || state::FindId(seen, id)) state::AddId(next, id);
  }
  return next;
}

std::optional<NewMail> FindNewMail(Dialogue& d, std::int32_t count) {
  std::optional<state::UidState> state = LoadState(d);
  if (!state) return std::nullopt;
  // An empty mailbox has nothing to list; its state keeps no id. A check asks all the same.
  std::optional<state::IdList> server =
      count == 0 && d.mode != Mode::kCheck ? state::IdList{} : ListIds(d, count);
  if (!server) return std::nullopt;
  if (state->found == state::StateFound::kOtherAccount) {
    d.events.Noticed(Notice::kOtherAccount, UidFileOf(d.options));
  }
  std::vector<std::int32_t> numbers = NewNumbers(*server, state->seen);
  return NewMail{std::move(*state), std::move(*server), std::move(numbers)};
}

void ProbeIds(Dialogue& d, std::int32_t count) {
  const Answer uidl = Command(d, "UIDL");
  if (uidl == Answer::kStopped) return;
  if (uidl == Answer::kRefused) {
    const std::string reply = text::MaskSecrets(d.line.text(), d.secrets);
    return d.events.Noticed(Notice::kNoIds, reply.empty() ? "no reply" : reply);
  }
  const UidListing listing = ReadUidListing(d.connection, d.line, count);
  if (listing.problem == UidlProblem::kNone) return d.events.Succeeded(Step::kListIds);
  d.events.Noticed(Notice::kNoIds, ListingFault(listing));
}

bool SaveState(Dialogue& d, const NewMail& mail) {
  // A message cut short is not yet fetched; and with deletion, a connection that ended before
  // QUIT deletes nothing, so the state must not say it did.
  const Options& s = d.options;
  if (d.mode == Mode::kCheck || d.cut_short || (s.deleteafter && d.connection.eof)) return true;
  const Deletion deletion = s.deleteafter ? Deletion::kDeleted : Deletion::kKept;
  const state::IdList next = NextState(mail.server, mail.state.seen, deletion);
  const bool kept_new = deletion == Deletion::kKept && !mail.numbers.empty();
  if (mail.state.found == state::StateFound::kIds && !kept_new &&
      next.starts.size() == mail.state.seen.starts.size()) {
    return true;  // the same ids as before
  }
  const state::StateWrite written = state::WriteUidState(UidFileOf(s), AccountOf(s), next);
  if (written.ok()) return true;
  d.result.failure =
      runtime::SystemFailureOf(written.err, written.place, runtime::Direction::kWrite);
  return false;
}

}  // namespace nimbel::retrieval
