// The transfer: STAT, each message's RETR and text (and DELE), and QUIT.
#include <cstdint>
#include <string>
#include <string_view>

#include "console/pipe.h"
#include "retrieval/dialogue.h"
#include "retrieval/pipeline.h"
#include "retrieval/screen.h"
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
  static_cast<void>(AppendLine(d.mailbox, {run.bytes.data(), run.bytes.size()}, LineEnd::kNone));
  return run.ends_message;
}

// Takes one message's text into the mailbox, up to its "." line, the connection's end, or a
// failure of the mailbox file.
void ReceiveMessage(Dialogue& d) {
  bool continuing = false;  // the last piece delivered had no line end yet
  for (;;) {
    // The line reader takes what the run leaves: other line ends, pieces, a late LF.
    if (!continuing && WriteLinesAsReceived(d)) return;
    if (!d.mailbox.status.ok()) return;
    const net::LineResult result = net::ReceiveLine(d.connection, d.line);
    if (result == net::LineResult::kLine) {
      const LineEnd end = d.line.continues ? LineEnd::kNone : LineEnd::kCrLf;
      if (!AppendLine(d.mailbox, d.line.text(), end).ok()) return;
      const bool whole = !continuing && !d.line.continues;
      continuing = d.line.continues;
      if (whole && d.line.text() == ".") return;
      continue;
    }
    if (result == net::LineResult::kClosed || !FlushMailbox(d.mailbox).ok()) return;
    d.session.console.Flush();
    (void)net::WaitReadable(d.connection);  // a silent server marks the connection closed
  }
}

// One message: RETR, its text, and DELE when asked for. False when the dialogue ends here.
[[nodiscard]] bool RetrieveOne(Dialogue& d, const std::string& number) {
  Session& s = d.session;
  const Answer retr = Command(d, "RETR " + number);
  if (retr == Answer::kStopped) return false;
  if (retr == Answer::kRefused) {
    s.console.ClearScreen();
    Explain(s, "|15Message doesn't exist.", {"|07This is caused by a server error"});
    return false;
  }
  ReceiveMessage(d);
  if (!d.mailbox.status.ok() || !s.settings.deleteafter) return d.mailbox.status.ok();
  const Answer dele = Command(d, "DELE " + number);
  if (dele == Answer::kRefused) {
    s.console.WriteLineEnd();
    Explain(s, "|15Problem deleting message.", {"|07This is caused by a server error"});
  }
  return dele == Answer::kOk;
}

[[nodiscard]] bool RetrieveAll(Dialogue& d, std::int32_t count) {
  Session& s = d.session;
  for (std::int32_t n = 1; n <= count; ++n) {
    const std::string number = text::NumberToText(n);
    s.console.MoveCursor(kResultColumn, kMessageRow);
    console::PipeWrite(s.console, "|15G|07etting Message |11 ");
    s.console.Write(number);
    s.console.WriteLineEnd();
    if (!RetrieveOne(d, number)) return false;
    if (n == INT32_MAX) break;
  }
  return true;
}

void LogOff(Dialogue& d) {
  // The server deletes at QUIT: what it deletes must be on the disk first.
  if (d.session.settings.deleteafter && !SyncMailbox(d.mailbox).ok()) return;
  const Answer quit = Command(d, "QUIT");
  if (quit == Answer::kOk) {
    static_cast<void>(CloseMailbox(d.mailbox));  // a failure is in the mailbox's status
    return;
  }
  if (quit == Answer::kStopped) return;
  d.session.console.ClearScreen();
  ShowLogOffFailure(d.session);
}

}  // namespace

void CountAndRetrieve(Dialogue& d) {
  Session& s = d.session;
  s.console.MoveCursor(kStepColumn, kCountRow);
  console::PipeWrite(s.console, "|15C|07hecking for mail|11... ");
  (void)Command(d, "STAT");
  const std::string count_text = CountWord(d.line);
  const std::int32_t count = text::TextToNumber(count_text).value;
  if (count == 0) {
    ShowAt(s, kResultColumn, kCountRow, "|15NO n|07ew mail!");
    if (Command(d, "QUIT") != Answer::kOk) ShowLogOffFailure(s);
    return;
  }
  if (count < 0) return;  // no number of messages: nothing to fetch, and nothing to say
  ShowAt(s, kResultColumn, kCountRow, "|14" + count_text + " |15N|07ew messages!");
  if (!CreateMailbox(d.mailbox, s.settings.thefile).ok()) return;
  StartPipeline(
      d, {static_cast<std::size_t>(count),
          [](std::size_t i) { return static_cast<std::int32_t>(i + 1); }, s.settings.deleteafter});
  if (RetrieveAll(d, count)) LogOff(d);
}

}  // namespace nimbel::retrieval
