// Connecting to the first of a server's addresses that answers, within a time limit, with
// staggered attempts (RFC 8305) on non-blocking sockets, on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "net/address.h"
#include "sys/sockets.h"

namespace nimbel::net {

// How long an attempt has before the next address is tried beside it.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// The order of the attempts: the families alternate, starting with the first address's, each
// family's addresses in their given order.
AddressList InterleaveFamilies(const AddressList& addresses);

// Connects to `port` on one of `addresses`: an attempt every kAttemptDelay in the order of
// InterleaveFamilies, the next at once when one fails; the first to connect wins. Returns it
// (non-blocking, TCP_NODELAY set), or an invalid socket when none connected within `limit` of
// the start (none is tried for a limit of 0 or less). Every other socket it made is closed
// when it returns.
[[nodiscard]] sys::Socket ConnectFirst(const AddressList& addresses, std::uint16_t port,
                                       std::chrono::milliseconds limit);

}  // namespace nimbel::net
