// ConnectFirst: attempts started one after another, all watched in one wait.
#include "net/connect.h"

#include <algorithm>
#include <vector>

#include "sys/deadline.h"

namespace nimbel::net {
namespace {

using sys::Clock;

// The attempts of one ConnectFirst call.
struct Race {
  AddressList order;
  std::uint16_t port = 0;
  std::size_t next = 0;                  // the next address to try
  std::vector<sys::Socket> pending;      // attempts whose handshake is under way
  std::vector<std::size_t> pending_ids;  // each pending attempt's entry in `attempts`
  Clock::time_point next_due;            // when the next attempt starts beside the pending ones
  sys::Deadline deadline;
  sys::Socket winner;
  ConnectRecord attempts;  // every attempt started, in order
  std::vector<Clock::time_point> started;
};

bool MoreToTry(const Race& r) { return r.next < r.order.size(); }

void Ended(Race& r, std::size_t id, AttemptEnd end) {
  r.attempts[id].end = end;
  r.attempts[id].took =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - r.started[id]);
}

// A non-blocking connect to `address`; the socket unless it failed at once.
sys::Socket StartAttempt(const Address& address, bool& connected) {
  sys::Socket socket = sys::OpenStreamSocket(sys::FamilyOf(address));
  if (!socket.valid()) return socket;
  const sys::ConnectState state = sys::StartConnect(socket, address);
  connected = state == sys::ConnectState::kConnected;
  if (state == sys::ConnectState::kFailed) socket.Reset();
  return socket;
}

// Starts attempts until one is under way or has connected, or the addresses are used up.
void StartNext(Race& r) {
  while (MoreToTry(r)) {
    const std::size_t id = r.attempts.size();
    r.attempts.push_back({.address = WithPort(r.order[r.next++], r.port)});
    r.started.push_back(Clock::now());
    bool connected = false;
    sys::Socket socket = StartAttempt(r.attempts[id].address, connected);
    if (connected) {
      Ended(r, id, AttemptEnd::kConnected);
      r.winner = std::move(socket);
      return;
    }
    if (socket.valid()) {
      r.pending.push_back(std::move(socket));
      r.pending_ids.push_back(id);
      break;
    }
    Ended(r, id, AttemptEnd::kFailed);
  }
  r.next_due = Clock::now() + kAttemptDelay;
}

// Waits until an attempt has an outcome or the next one is due; false when the wait fails.
bool AwaitOutcome(Race& r) {
  const sys::Deadline until{MoreToTry(r) ? std::min(r.deadline.at, r.next_due) : r.deadline.at};
  const sys::AnyReadiness seen = sys::WaitAny(r.pending, sys::Interest::kWrite, until);
  if (seen.status == sys::WaitStatus::kFailed) return false;
  std::vector<sys::Socket> still;
  std::vector<std::size_t> still_ids;
  for (std::size_t i = 0; i < r.pending.size(); ++i) {
    const auto outcome =
        seen.each[i].writable ? sys::FinishConnect(r.pending[i]) : sys::ConnectState::kPending;
    const std::size_t id = r.pending_ids[i];
    if (outcome == sys::ConnectState::kPending) {
      still.push_back(std::move(r.pending[i]));
      still_ids.push_back(id);
    } else if (!r.winner.valid() && outcome == sys::ConnectState::kConnected) {
      Ended(r, id, AttemptEnd::kConnected);
      r.winner = std::move(r.pending[i]);
    } else {
      // A second one to connect in the same wait is closed unused, as unfinished ones are.
      Ended(
          r, id,
          outcome == sys::ConnectState::kConnected ? AttemptEnd::kUnfinished : AttemptEnd::kFailed);
      r.next_due = Clock::now();  // a failed attempt hands over at once
    }
  }
  r.pending = std::move(still);
  r.pending_ids = std::move(still_ids);
  return true;
}

}  // namespace

AddressList InterleaveFamilies(const AddressList& addresses) {
  if (addresses.empty()) return {};
  const sys::Family first = sys::FamilyOf(addresses.front());
  AddressList same, other, order;
  for (const Address& a : addresses) (sys::FamilyOf(a) == first ? same : other).push_back(a);
  for (std::size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) order.push_back(same[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

sys::Socket ConnectFirst(const AddressList& addresses, std::uint16_t port,
                         std::chrono::milliseconds limit, ConnectRecord* record) {
  if (limit <= limit.zero()) return {};
  Race r;
  r.order = InterleaveFamilies(addresses);
  r.port = port;
  r.deadline = sys::Deadline::After(limit);
  StartNext(r);
  while (!r.winner.valid() && !r.deadline.passed()) {
    if (r.pending.empty() && !MoreToTry(r)) break;
    if (MoreToTry(r) && (r.pending.empty() || Clock::now() >= r.next_due)) {
      StartNext(r);
    } else if (!AwaitOutcome(r)) {
      break;
    }
  }
  // Losers and unfinished attempts close with `r`.
  for (const std::size_t id : r.pending_ids) Ended(r, id, AttemptEnd::kUnfinished);
  if (record != nullptr) *record = std::move(r.attempts);
  return std::move(r.winner);
}

}  // namespace nimbel::net
