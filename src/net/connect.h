// Connecting to the first of a server's addresses that answers, within a time limit, with
// staggered attempts (RFC 8305) on non-blocking sockets, on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "net/address.h"
#include "sys/sockets.h"

namespace nimbel::net {

// How long an attempt has before the next address is tried beside it.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// The order of the attempts: the families alternate, starting with the first address's, each
// family's addresses in their given order.
AddressList InterleaveFamilies(const AddressList& addresses);

// How one connection attempt ended: it connected (the winner), failed (refused, unreachable),
// or was still under way when another won or the time limit came.
enum class AttemptEnd { kConnected, kFailed, kUnfinished };

// One attempt: the address with its port, how it ended, and how long it took until then.
struct ConnectAttempt {
  Address address;
  AttemptEnd end = AttemptEnd::kUnfinished;
  std::chrono::microseconds took{0};
};
using ConnectRecord = std::vector<ConnectAttempt>;

// Connects to `port` on one of `addresses`: an attempt every kAttemptDelay in the order of
// InterleaveFamilies, the next at once when one fails; the first to connect wins. Returns it
// (non-blocking, TCP_NODELAY set), or an invalid socket when none connected within `limit` of
// the start (none is tried for a limit of 0 or less). Every other socket it made is closed
// when it returns. With `record`, it receives every attempt made, in the order they started.
[[nodiscard]] sys::Socket ConnectFirst(const AddressList& addresses, std::uint16_t port,
                                       std::chrono::milliseconds limit,
                                       ConnectRecord* record = nullptr);

}  // namespace nimbel::net
