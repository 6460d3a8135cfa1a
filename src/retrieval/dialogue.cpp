// The queue of commands, the failure record, and the state of the output.
#include "retrieval/dialogue.h"

#include <chrono>
#include <string>

#include "net/duplex.h"
#include "retrieval/reply.h"
#include "text/mask.h"

namespace nimbel::retrieval {
namespace {

// The outcome a failed step gives the run.
Outcome OutcomeOf(Step step) {
  switch (step) {
    case Step::kResolve:
      return Outcome::kResolve;
    case Step::kConnect:
    case Step::kGreeting:
      return Outcome::kConnect;
    case Step::kTls:
    case Step::kStls:
      return Outcome::kSecure;
    case Step::kUser:
    case Step::kPass:
    case Step::kAuth:
      return Outcome::kLogin;
    case Step::kLogOff:
      return Outcome::kLogOff;
    case Step::kDeliver:
      return Outcome::kDeliveryCommand;
    default:
      return Outcome::kRetrieval;
  }
}

}  // namespace

std::chrono::microseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

void Told(Dialogue& d, Step step) {
  d.events.Replied(step, text::MaskSecrets(d.line.text(), d.secrets));
}

void Queue(Dialogue& d, std::string_view command) {
  if (command == "QUIT") d.quit_sent = true;
  std::string text(command);
  text += "\r\n";
  net::QueueText(d.connection, text);
  d.queued_bytes += text.size();
  d.command_ends.push_back(d.queued_bytes);
}

bool Send(Dialogue& d) {
  if (!delivery::FlushMailbox(d.delivery.file).ok()) return OutputOk(d);
  net::SendQueued(d.connection);
  return true;
}

Answer NextReply(Dialogue& d) {
  if (!delivery::FlushMailbox(d.delivery.file).ok() || !OutputOk(d)) return Answer::kStopped;
  d.events.Waiting();
  if (!d.command_ends.empty()) {
    const std::uint64_t rest = d.queued_bytes - d.command_ends.front();
    d.command_ends.pop_front();
    // On a stall the connection counts as closed, so the read below finds no reply.
    static_cast<void>(net::SendQueuedDownTo(d.connection, static_cast<std::size_t>(rest)));
  }
  return ReadReply(d.connection, d.line).ok() ? Answer::kOk : Answer::kRefused;
}

Answer Command(Dialogue& d, std::string_view command) {
  Queue(d, command);
  if (!Send(d)) return Answer::kStopped;
  return NextReply(d);
}

void Fail(Dialogue& d, const Failure& failure) {
  if (d.result.outcome == Outcome::kDelivered) d.result.outcome = OutcomeOf(failure.step);
  d.events.Failed(failure);
}

void FailOnReply(Dialogue& d, Step step) {
  const std::string reply = text::MaskSecrets(d.line.text(), d.secrets);
  if (!reply.empty() || !d.connection.eof) {
    return Fail(d, {.step = step, .fault = Fault::kRefused, .reply = reply});
  }
  FailWithoutReply(d, step);
}

void FailWithoutReply(Dialogue& d, Step step) {
  if (!d.connection.timed_out) return Fail(d, {.step = step, .fault = Fault::kClosed});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d.connection.idle_limit);
  const std::string why = "no reply within " + std::to_string(seconds.count()) + " seconds";
  Fail(d, {.step = step, .fault = Fault::kSilent, .detail = why});
}

bool OutputOk(Dialogue& d) {
  if (d.delivery.file.status.ok()) return true;
  if (!d.result.failure) d.result.failure = delivery::MailboxFailure(d.delivery.file);
  return false;
}

}  // namespace nimbel::retrieval
