// The commands of a batch, generated as the connection's queue makes room for them.
#include "retrieval/pipeline.h"

#include <string>
#include <utility>
#include <vector>

#include "net/duplex.h"
#include "retrieval/dialogue.h"
#include "text/text.h"

namespace nimbel::retrieval {
namespace {

std::size_t PerMessage(const Batch& b) { return b.delete_each ? 2 : 1; }

std::size_t CommandCount(const Batch& b) { return b.count * PerMessage(b); }

// The i-th command of the batch, CR LF included.
std::string CommandAt(const Batch& b, std::size_t i) {
  // With delete_each, i = 5 gives 5 / 2 = 2, the third message, and 5 % 2 = 1, its DELE; without
  // it, i % 1 is 0 throughout, so only RETR comes out.
  const std::string number = text::NumberToText(b.number_at(i / PerMessage(b)));
  return (i % PerMessage(b) == 0 ? "RETR " : "DELE ") + number + "\r\n";
}

}  // namespace

void QueueAhead(net::Connection& c, Pipeline& p) {
  // The size is tested before adding, so the last command may carry the queue past kQueueAhead.
  while (p.queued < CommandCount(p.batch) && c.outgoing.size() < kQueueAhead)
    net::QueueText(c, CommandAt(p.batch, p.queued++));
  net::SendQueued(c);
}

void StartPipeline(Dialogue& d, Batch batch) {
  if (!d.pipelining || batch.count == 0) return;
  // number_at is called again at later top-ups and checks, so whatever it refers to must outlive
  // the pipeline.
  d.pipeline = Pipeline{std::move(batch)};
  QueueAhead(d.connection, *d.pipeline);
}

void SendAhead(Dialogue& d, const std::vector<std::string>& commands) {
  if (!d.pipelining) return;
  for (const std::string& command : commands) {
    net::QueueText(d.connection, command + "\r\n");
    d.sent_ahead.push_back(command);
  }
  net::SendQueued(d.connection);
}

Queued TakeQueuedCommand(Dialogue& d, std::string_view command) {
  // These are matched before the batch, so they must also have been queued before it, or replies
  // would go to the wrong commands.
  if (!d.sent_ahead.empty()) {
    if (d.sent_ahead.front() != command) return Queued::kOutOfStep;
    d.sent_ahead.pop_front();
    return Queued::kAhead;
  }
  if (!d.pipeline || !RepliesDue(*d.pipeline)) return Queued::kNotQueued;
  const std::string expected = CommandAt(d.pipeline->batch, d.pipeline->answered);
  if (expected.substr(0, expected.size() - 2) != command) return Queued::kOutOfStep;
  // Counted before the reply is read: the caller must then read exactly one.
  ++d.pipeline->answered;
  QueueAhead(d.connection, *d.pipeline);
  return Queued::kAhead;
}

bool RepliesDue(const Pipeline& p) { return p.answered < CommandCount(p.batch); }

}  // namespace nimbel::retrieval
