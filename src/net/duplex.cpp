// The outgoing queue: sending it without blocking, sending all of it, and waiting on both
// directions at once.
#include "net/duplex.h"

#include <cstddef>

#include "net/tls.h"
#include "sys/deadline.h"

namespace nimbel::net {
namespace {

// One send without waiting: the bytes taken (0: the socket is full), or -1 on failure.
std::ptrdiff_t SendSome(Connection& c, std::string_view text) {
  if (c.tls) return TlsSendSome(c, text);
  const sys::IoResult sent = sys::Send(c.socket, text);
  if (sent.status == sys::IoStatus::kDone) return static_cast<std::ptrdiff_t>(sent.bytes);
  return sent.status == sys::IoStatus::kWouldBlock ? 0 : -1;
}

// A server that took no command for the idle limit is gone. What it sent ahead of reading is
// dropped too: it is no answer to the command that never arrived.
void Abandon(Connection& c) {
  c.eof = true;
  c.timed_out = true;
  c.begin = c.end = 0;
  c.outgoing.clear();
}

// What the queue's next send waits for: room on the socket, or, when TLS must first read a
// message of the peer's, something to read.
sys::Interest SendWaitsFor(const Connection& c) {
  return c.tls && TlsWantsRead(c) ? sys::Interest::kRead : sys::Interest::kWrite;
}

// Sends the queue until at most `keep` bytes are left, waiting for room within the idle limit
// from the last progress; false when none came. A failed send drops the queue and counts as
// sent.
bool SendAllBut(Connection& c, std::size_t keep) {
  auto deadline = sys::Deadline::After(c.idle_limit);
  for (;;) {
    const std::size_t before = c.outgoing.size();
    SendQueued(c);
    if (c.outgoing.size() <= keep) return true;
    if (c.outgoing.size() < before) deadline = sys::Deadline::After(c.idle_limit);
    if (sys::WaitSocket(c.socket, SendWaitsFor(c), deadline).status != sys::WaitStatus::kReady)
      return false;
  }
}

}  // namespace

void QueueText(Connection& c, std::string_view text) { c.outgoing.append(text); }

void SendQueued(Connection& c) {
  if (!c.socket.valid()) return c.outgoing.clear();  // nothing could ever take it
  std::size_t sent = 0;
  while (sent < c.outgoing.size()) {
    const std::ptrdiff_t n = SendSome(c, std::string_view(c.outgoing).substr(sent));
    if (n < 0) {
      c.outgoing.clear();
      return;
    }
    if (n == 0) break;
    sent += static_cast<std::size_t>(n);
  }
  c.outgoing.erase(0, sent);
}

bool SendQueuedDownTo(Connection& c, std::size_t keep) {
  if (!c.socket.valid()) return true;
  if (SendAllBut(c, keep)) return true;
  Abandon(c);
  return false;
}

void SendText(Connection& c, std::string_view text) {
  QueueText(c, text);
  static_cast<void>(SendQueuedDownTo(c, 0));
}

bool WaitBothWays(Connection& c) {
  const auto deadline = sys::Deadline::After(c.idle_limit);
  for (;;) {
    SendQueued(c);
    if (c.tls && TlsPending(c)) return true;
    const auto interest = c.outgoing.empty() ? sys::Interest::kRead : sys::Interest::kReadWrite;
    const sys::Readiness seen = sys::WaitSocket(c.socket, interest, deadline);
    if (seen.status == sys::WaitStatus::kTimedOut) {
      c.eof = c.timed_out = true;  // silent past the idle limit: gone
      return false;
    }
    if (seen.status == sys::WaitStatus::kFailed) c.eof = true;  // it would fail again
    if (seen.status == sys::WaitStatus::kFailed || seen.readable) return true;
  }
}

}  // namespace nimbel::net
