// The connection's one outgoing queue: commands go out while replies come in.
#pragma once

#include <string_view>

#include "net/connection.h"

namespace nimbel::net {

// Queues `text` to go out behind what is queued already; nothing is sent yet.
void QueueText(Connection& c, std::string_view text);
// Sends what the socket takes of the queue now, never waiting. A failed send drops the queue:
// the peer is gone, and its end shows on the reading side.
void SendQueued(Connection& c);
// Sends the queue until at most `keep` of its bytes are left, waiting for the socket within the
// idle limit from the last progress. False when no byte went out for that long: the connection
// then counts as closed, and what was received but not read is dropped, for it answers no
// command the server took. A failed send drops the queue as SendQueued does.
[[nodiscard]] bool SendQueuedDownTo(Connection& c, std::size_t keep);
// Waits, within the idle limit, until more can be received (or the peer closed), sending the
// queue whenever the socket takes more, so a send never waits while replies do. False when the
// idle limit ran out first, which also marks the connection closed.
[[nodiscard]] bool WaitBothWays(Connection& c);

}  // namespace nimbel::net
