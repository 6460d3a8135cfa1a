// The transfer: STAT and the plan it gives, the one loop that walks it (RETR, each message's
// text, DELE), and QUIT.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "retrieval/dialogue.h"
#include "retrieval/onlynew.h"
#include "retrieval/plan.h"
#include "retrieval/reply.h"
#include "text/mask.h"
#include "text/strings.h"
#include "text/text.h"

namespace nimbel::retrieval {
namespace {

constexpr std::string_view kQuit = "QUIT";

// The blank-separated word `n` (from 0) of the STAT reply, as the server wrote it: 1 is the
// count, 2 the size.
std::string CountWord(const net::LineBuffer& line, int n) {
  std::string count_text = text::CutText(std::string_view(line.data.data()));
  for (int i = 0; i < n; ++i) (void)text::TakeToken(' ', count_text);
  return text::TakeToken(' ', count_text);
}

// The plan's commands go out as the window allows: one at a time, or, when the server
// pipelines, as many as keep kQueueAhead bytes queued. With nothing to delete, QUIT deletes
// nothing either, so a pipelining server gets it right behind the last RETR.
struct Walk {
  const Plan& plan;
  bool ahead = false;
  std::size_t queued = 0;
  bool quit_ahead() const { return ahead && !plan.delete_each; }
};

[[nodiscard]] bool TopUp(Dialogue& d, Walk& w) {
  const std::size_t commands = CommandsOf(w.plan);
  const std::size_t total = commands + (w.quit_ahead() ? 1 : 0);
  while (w.queued < total &&
         (d.command_ends.empty() || (w.ahead && d.connection.outgoing.size() < kQueueAhead))) {
    const std::size_t i = w.queued++;
    Queue(d, i < commands ? CommandAt(w.plan, i) : std::string(kQuit));
    d.quit_queued = i == commands;
  }
  return Send(d);
}

[[nodiscard]] Answer NextInPlan(Dialogue& d, Walk& w) {
  return TopUp(d, w) ? NextReply(d) : Answer::kStopped;
}

// Takes one message's text into the delivery, up to its "." line, the connection's end, or a
// failure of the file. True when the "." line came.
bool ReceiveMessage(Dialogue& d) {
  delivery::Delivery& delivery = d.delivery;
  const ListTaker taker{
      .line =
          [&delivery](std::string_view text, ListLine kind) {
            const delivery::LineEnd end =
                kind == ListLine::kPiece ? delivery::LineEnd::kNone : delivery::LineEnd::kCrLf;
            return delivery::DeliverText(delivery, text, end).ok();
          },
      .run =
          [&delivery](std::span<const char> bytes) {
            const std::string_view text(bytes.data(), bytes.size());
            return delivery::DeliverText(delivery, text, delivery::LineEnd::kNone).ok();
          },
      .idle =
          [&d] {
            if (!delivery::FlushMailbox(d.delivery.file).ok()) return false;
            d.events.Waiting();
            return true;
          }};
  return ReadList(d.connection, d.line, taker) == ListEnd::kEnded;
}

// The mail server did not take message `number`, or no session to it opened before it: the
// dialogue stops, so without QUIT nothing is deleted.
void FailMailServer(Dialogue& d, std::int32_t number) {
  const delivery::MailServerFailure& f = *d.delivery.mail_failure;
  const std::string reply = text::MaskSecrets(f.reply, d.secrets);
  const std::string reason = text::MaskSecrets(f.reason, d.secrets);
  Fail(d, {.step = Step::kDeliver,
           .fault = f.may_have_arrived ? Fault::kMailServerLost : Fault::kMailServer,
           .reply = reply,
           .detail = reason,
           .subject = f.accepted,
           .tls = f.tls,
           .message = number});
}

// The end of one message's text: false when the dialogue must stop here (the file failed, or
// the command or the mail server refused the message: then nothing more is sent).
[[nodiscard]] bool Delivered(Dialogue& d, std::int32_t number, bool whole) {
  delivery::Delivery& delivery = d.delivery;
  d.events.Waiting();  // a delivery command may take its time
  switch (delivery::EndMessage(delivery, whole)) {
    case delivery::MessageEnd::kDelivered:
      d.events.MessageDelivered(number, delivery.message_bytes);
      return true;
    case delivery::MessageEnd::kIncomplete:
      d.cut_short = true;
      Fail(d, {.step = Step::kRetrieve, .fault = Fault::kCutShort, .message = number});
      return true;  // the next command meets the closed connection and says so
    case delivery::MessageEnd::kCommandFailed:
      break;
    case delivery::MessageEnd::kMailServerFailed:
      FailMailServer(d, number);
      return false;
    default:
      return false;
  }
  const std::string why = delivery::CommandFailureText(*delivery.command_failure);
  Fail(d, {.step = Step::kDeliver, .fault = Fault::kCommand, .detail = why, .message = number});
  return false;
}

// The configured kind of delivery for `thefile`, opened once: when the first RETR is accepted,
// so the old mailbox stays as it was until new mail arrives. A mail server that cannot be
// reached fails message `number`, the first.
[[nodiscard]] bool OpenChosenDelivery(Dialogue& d, std::int32_t number) {
  delivery::Delivery& delivery = d.delivery;
  if (delivery.opened) return OutputOk(d);
  delivery.opened = true;
  delivery.choice = d.options.delivery;
  delivery.target = d.options.thefile;
  static_cast<void>(delivery::OpenDelivery(delivery));
  if (delivery.mail_failure) {
    FailMailServer(d, number);
    return false;
  }
  return OutputOk(d);
}

// One message of the plan: RETR, its text, and DELE when asked for. False when the dialogue
// ends here.
[[nodiscard]] bool RetrieveOne(Dialogue& d, Walk& w, std::int32_t number) {
  d.events.MessageBegun(number);
  const Answer retr = NextInPlan(d, w);
  if (retr == Answer::kStopped) return false;
  if (retr == Answer::kRefused) {
    FailOnReply(d, Step::kRetrieve);
    return false;
  }
  // Only now that mail is arriving does the old mailbox give way.
  if (!OpenChosenDelivery(d, number)) return false;
  static_cast<void>(delivery::BeginMessage(d.delivery));
  if (!OutputOk(d) || !Delivered(d, number, ReceiveMessage(d))) return false;
  if (!OutputOk(d) || !w.plan.delete_each) return OutputOk(d);
  const Answer dele = NextInPlan(d, w);
  if (dele == Answer::kRefused) FailOnReply(d, Step::kDelete);
  return dele == Answer::kOk;
}

// The one message loop.
[[nodiscard]] bool WalkPlan(Dialogue& d, const Plan& plan) {
  Walk walk{.plan = plan, .ahead = d.capa.pipelining};
  for (std::size_t i = 0; i < MessagesOf(plan); ++i) {
    if (!RetrieveOne(d, walk, NumberAt(plan, i))) return false;
  }
  return true;
}

// After the plan: QUIT, once what the server deletes at QUIT, and what the state will call
// fetched, are on the disk. With onlynew, `mail` is the state to save.
// A check's empty plan opened nothing: then there is nothing to sync or close.
void LogOff(Dialogue& d, const NewMail* mail) {
  const bool opened = d.delivery.opened;
  const bool sync = d.options.deleteafter || mail != nullptr;
  if (opened && sync && !delivery::SyncDelivery(d.delivery).ok()) return;
  if (mail != nullptr && !SaveState(d, *mail)) return;
  const Answer quit = d.quit_queued ? NextReply(d) : Command(d, kQuit);
  if (quit == Answer::kOk) {
    Told(d, Step::kLogOff);
    if (opened) static_cast<void>(delivery::CloseDelivery(d.delivery));  // a failure is kept
    return;
  }
  if (quit == Answer::kRefused) FailOnReply(d, Step::kLogOff);
}

// No mail to fetch: QUIT, which may be refused.
void QuitWithoutMail(Dialogue& d) {
  if (d.result.outcome == Outcome::kDelivered) d.result.outcome = Outcome::kNoMail;
  const Answer quit = Command(d, kQuit);
  if (quit == Answer::kOk) Told(d, Step::kLogOff);
  if (quit == Answer::kRefused) FailOnReply(d, Step::kLogOff);
}

// A check's one timed command: NOOP, answered however the server likes.
void TimeRoundTrip(Dialogue& d) {
  const auto start = std::chrono::steady_clock::now();
  if (Command(d, "NOOP") == Answer::kStopped || d.connection.eof) return;
  d.events.Timed(Timing::kRoundTrip, Since(start));
}

// A check fetches nothing: its plan is empty.
bool Checking(const Dialogue& d) { return d.mode == Mode::kCheck; }

// Only the messages the state file does not know, in server order.
void RetrieveNew(Dialogue& d, std::int32_t total, std::string_view size) {
  std::optional<NewMail> mail = FindNewMail(d, total);
  if (!mail) return;
  const auto fresh = static_cast<std::int32_t>(mail->numbers.size());
  const std::string shown = text::NumberToText(fresh);
  d.events.Counted({.shown = shown, .total = total, .size = size, .fresh = fresh});
  if (fresh == 0) {
    if (!SaveState(d, *mail)) return;  // ids gone from the server leave it
    return QuitWithoutMail(d);
  }
  Plan plan{.listed = true, .delete_each = d.options.deleteafter};
  if (!Checking(d)) plan.numbers = mail->numbers;
  if (WalkPlan(d, plan)) LogOff(d, &*mail);
}

// Every message the count names.
void RetrieveAll(Dialogue& d, std::int32_t total, std::string_view shown, std::string_view size) {
  d.events.Counted({.shown = shown, .total = total, .size = size});
  if (Checking(d)) ProbeIds(d, total);
  if (total == 0) return QuitWithoutMail(d);
  const Plan plan{.count = Checking(d) ? 0 : total, .delete_each = d.options.deleteafter};
  if (WalkPlan(d, plan)) LogOff(d, nullptr);
}

}  // namespace

void CountAndRetrieve(Dialogue& d) {
  d.events.Begun(Step::kCount);
  const Answer stat = Command(d, "STAT");
  if (stat == Answer::kStopped) return;
  // A refused STAT counts nothing, whatever its words: there is no mail to fetch.
  if (stat == Answer::kRefused) {
    FailOnReply(d, Step::kCount);
    return QuitWithoutMail(d);
  }
  Told(d, Step::kCount);
  const std::string shown = CountWord(d.line, 1);
  const std::string size = CountWord(d.line, 2);
  if (Checking(d)) TimeRoundTrip(d);
  const text::NumberResult count = text::TextToNumber(shown);
  if (count.ok() && count.value < 0) {  // no number of messages: nothing to fetch or to say
    return Fail(d, {.step = Step::kCount, .fault = Fault::kNoCount});
  }
  // A count that is no number is no mail, but never a reason to forget the state.
  if (!count.ok()) return RetrieveAll(d, 0, shown, size);
  if (d.options.onlynew) return RetrieveNew(d, count.value, size);
  RetrieveAll(d, count.value, shown, size);
}

void EndCheck(Dialogue& d) {
  if (d.quit_sent || d.broken || d.connection.eof) return;
  while (!d.command_ends.empty()) {
    if (NextReply(d) == Answer::kStopped || d.connection.eof) return;
  }
  const Answer quit = Command(d, kQuit);
  if (quit == Answer::kOk) Told(d, Step::kLogOff);
  if (quit == Answer::kRefused) FailOnReply(d, Step::kLogOff);
}

}  // namespace nimbel::retrieval
