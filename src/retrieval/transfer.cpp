// The transfer: STAT, each message's RETR and text (and DELE), and QUIT.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/pipe.h"
#include "retrieval/dialogue.h"
#include "retrieval/onlynew.h"
#include "retrieval/pipeline.h"
#include "retrieval/screen.h"
#include "retrieval/server_words.h"
#include "text/strings.h"
#include "text/text.h"

namespace nimbel::retrieval {
namespace {

void ShowLogOffFailure(Session& s) {
  Explain(
      s, "|15Unable to logoff server.",
      {"|07This is one of those errors that doesn't", "mean much.  You can safly ignore it. ;) "});
}

// The second blank-separated word of the STAT reply, as the server wrote it.
std::string CountWord(const net::LineBuffer& line) {
  std::string count_text = text::CutText(std::string_view(line.data.data()));
  (void)text::TakeToken(' ', count_text);
  return text::TakeToken(' ', count_text);
}

// Writes the lines that stand in the buffer as they are to be written, in one piece. True
// when they ended the message.
bool WriteLinesAsReceived(Dialogue& d) {
  const net::LineRun run = net::TakeLinesAsReceived(d.connection);
  const std::string_view bytes(run.bytes.data(), run.bytes.size());
  static_cast<void>(DeliverText(d.delivery, d.mailbox, bytes, LineEnd::kNone));
  return run.ends_message;
}

// Takes one message's text into the delivery, up to its "." line, the connection's end, or a
// failure of the file. True when the "." line came.
bool ReceiveMessage(Dialogue& d) {
  bool continuing = false;  // the last piece delivered had no line end yet
  for (;;) {
    // The line reader takes what the run leaves: lines ended by a LF alone, and pieces.
    if (!continuing && WriteLinesAsReceived(d)) return true;
    if (!d.mailbox.status.ok()) return false;
    const net::LineResult result = net::ReceiveLine(d.connection, d.line);
    if (result == net::LineResult::kLine) {
      const LineEnd end = d.line.continues ? LineEnd::kNone : LineEnd::kCrLf;
      if (!DeliverText(d.delivery, d.mailbox, d.line.text(), end).ok()) return false;
      const bool whole = !continuing && !d.line.continues;
      continuing = d.line.continues;
      if (whole && d.line.text() == ".") return true;
      continue;
    }
    if (result == net::LineResult::kClosed || !FlushMailbox(d.mailbox).ok()) return false;
    d.session.console.Flush();
    (void)net::WaitReadable(d.connection);  // a silent server marks the connection closed
  }
}

// The end of one message's text: false when the dialogue must stop here (the file failed, or
// the command refused the message: then the screen says why and nothing more is sent).
[[nodiscard]] bool Delivered(Dialogue& d, const std::string& number, bool whole) {
  if (d.delivery.choice.kind == DeliveryKind::kCommand) d.session.console.Flush();
  switch (EndMessage(d.delivery, d.mailbox, whole)) {
    case MessageEnd::kDelivered:
      runtime::LogEvent(d.session.log, "message " + number + " " +
                                           std::to_string(d.delivery.message_bytes) + " bytes");
      return true;
    case MessageEnd::kIncomplete:
      NoteFailure(d, Outcome::kRetrieval, "message " + number + " cut short");
      return true;  // the next command meets the closed connection and says so
    case MessageEnd::kCommandFailed:
      break;
    default:
      return false;
  }
  const std::string why = CommandFailureText(*d.delivery.command_failure);
  NoteFailure(d, Outcome::kDeliveryCommand, "message " + number + ": " + why);
  d.session.console.WriteLineEnd();
  Explain(d.session, "|15Delivery command failed on message |11" + number + "|15.",
          {"|07" + why + ".", "|07Nothing was deleted on the server."});
  return false;
}

// The configured kind of delivery for `thefile`, opened once: when the first RETR is accepted,
// so the old mailbox stays as it was until new mail arrives.
[[nodiscard]] bool OpenChosenDelivery(Dialogue& d) {
  if (d.delivery.opened) return d.mailbox.status.ok();
  d.delivery.opened = true;
  const Settings& s = d.session.settings;
  d.delivery.choice = ParseDelivery(s.delivery).value_or(DeliveryChoice{});
  d.delivery.target = s.thefile;
  return OpenDelivery(d.delivery, d.mailbox).ok();
}

// One message: RETR, its text, and DELE when asked for. False when the dialogue ends here.
[[nodiscard]] bool RetrieveOne(Dialogue& d, const std::string& number) {
  Session& s = d.session;
  const Answer retr = Command(d, "RETR " + number);
  if (retr == Answer::kStopped) return false;
  if (retr == Answer::kRefused) {
    NoteFailure(d, Outcome::kRetrieval);
    s.console.ClearScreen();
    Explain(s, "|15Message doesn't exist.", {"|07This is caused by a server error"});
    ShowServerWords(d);
    return false;
  }
  // Only now that mail is arriving does the old mailbox give way.
  if (!OpenChosenDelivery(d)) return false;
  if (!BeginMessage(d.delivery, d.mailbox).ok()) return false;
  if (!Delivered(d, number, ReceiveMessage(d))) return false;
  if (!d.mailbox.status.ok() || !s.settings.deleteafter) return d.mailbox.status.ok();
  const Answer dele = Command(d, "DELE " + number);
  if (dele == Answer::kRefused) {
    NoteFailure(d, Outcome::kRetrieval);
    s.console.WriteLineEnd();
    Explain(s, "|15Problem deleting message.", {"|07This is caused by a server error"});
    ShowServerWords(d);
  }
  return dele == Answer::kOk;
}

// Message `n`, its number shown as the server counts it. False when the dialogue ends here.
[[nodiscard]] bool RetrieveNumbered(Dialogue& d, std::int32_t n) {
  Session& s = d.session;
  const std::string number = text::NumberToText(n);
  s.console.MoveCursor(kResultColumn, kMessageRow);
  console::PipeWrite(s.console, "|15G|07etting Message |11 ");
  s.console.Write(number);
  s.console.WriteLineEnd();
  return RetrieveOne(d, number);
}

[[nodiscard]] bool RetrieveAll(Dialogue& d, std::int32_t count) {
  for (std::int32_t n = 1; n <= count; ++n) {
    if (!RetrieveNumbered(d, n)) return false;
    if (n == INT32_MAX) break;
  }
  return true;
}

// With onlynew, `mail` is what the state becomes once the delivered messages are safe.
void LogOff(Dialogue& d, const NewMail* mail = nullptr) {
  // The server deletes at QUIT: what it deletes must be on the disk first; and so must what
  // the state will call fetched.
  const bool sync = d.session.settings.deleteafter || mail != nullptr;
  if (sync && !SyncDelivery(d.delivery, d.mailbox).ok()) return;
  if (mail != nullptr && !SaveState(d, *mail)) return;
  const Answer quit = Command(d, "QUIT");
  if (quit == Answer::kOk) {
    static_cast<void>(CloseDelivery(d.delivery, d.mailbox));  // a failure is in the status
    return;
  }
  if (quit == Answer::kStopped) return;
  NoteFailure(d, Outcome::kLogOff);
  d.session.console.ClearScreen();
  ShowLogOffFailure(d.session);
  ShowServerWords(d);
}

// No mail to fetch: QUIT, and the log-off failure's texts when it is refused.
void QuitWithoutMail(Dialogue& d) {
  if (d.outcome == Outcome::kDelivered) d.outcome = Outcome::kNoMail;
  const Answer quit = Command(d, "QUIT");
  if (quit == Answer::kOk || quit == Answer::kStopped) return;
  NoteFailure(d, Outcome::kLogOff);
  ShowLogOffFailure(d.session);
  ShowServerWords(d);
}

// Only the messages the state file does not know, in server order.
void RetrieveNew(Dialogue& d, std::int32_t count) {
  Session& s = d.session;
  const std::optional<NewMail> mail = FindNewMail(d, count);
  if (!mail) return NoteFailure(d, Outcome::kRetrieval, "no list of new messages");
  if (mail->numbers.empty()) {
    runtime::LogEvent(s.log, "count 0 new of " + text::NumberToText(count));
    ShowAt(s, kResultColumn, kCountRow, "|15NO n|07ew mail!");
    if (!SaveState(d, *mail)) return;  // ids gone from the server leave it
    return QuitWithoutMail(d);
  }
  const std::string shown = text::NumberToText(static_cast<std::int32_t>(mail->numbers.size()));
  runtime::LogEvent(s.log, "count " + shown + " new of " + text::NumberToText(count));
  ShowAt(s, kResultColumn, kCountRow, "|14" + shown + " |15N|07ew messages!");
  // The pipeline keeps its own copy: it may outlive this list.
  StartPipeline(
      d, {mail->numbers.size(), [numbers = mail->numbers](std::size_t i) { return numbers[i]; },
          s.settings.deleteafter});
  for (const std::int32_t n : mail->numbers) {
    if (!RetrieveNumbered(d, n)) return;
  }
  LogOff(d, &*mail);
}

}  // namespace

void CountAndRetrieve(Dialogue& d) {
  Session& s = d.session;
  s.console.MoveCursor(kStepColumn, kCountRow);
  console::PipeWrite(s.console, "|15C|07hecking for mail|11... ");
  if (Command(d, "STAT") != Answer::kOk) NoteFailure(d, Outcome::kRetrieval);
  const std::string count_text = CountWord(d.line);
  const std::int32_t count = text::TextToNumber(count_text).value;
  if (s.settings.onlynew && count >= 0) return RetrieveNew(d, count);
  if (count == 0) {
    runtime::LogEvent(s.log, "count 0: no new mail");
    ShowAt(s, kResultColumn, kCountRow, "|15NO n|07ew mail!");
    ShowServerWords(d);  // a refused STAT
    return QuitWithoutMail(d);
  }
  if (count < 0) {  // no number of messages: nothing to fetch, and nothing to say
    NoteFailure(d, Outcome::kRetrieval, "the count is not a number of messages");
    return;
  }
  runtime::LogEvent(s.log, "count " + count_text);
  ShowAt(s, kResultColumn, kCountRow, "|14" + count_text + " |15N|07ew messages!");
  StartPipeline(
      d, {static_cast<std::size_t>(count),
          [](std::size_t i) { return static_cast<std::int32_t>(i + 1); }, s.settings.deleteafter});
  if (RetrieveAll(d, count)) LogOff(d);
}

}  // namespace nimbel::retrieval
