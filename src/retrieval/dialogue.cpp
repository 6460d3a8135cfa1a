// The screen and command helpers that the dialogue's steps share.
#include "retrieval/dialogue.h"

#include <string>

#include "console/pipe.h"
#include "retrieval/reply.h"

namespace nimbel::retrieval {

void Show(Session& s, std::string_view markup) { console::PipeWriteLn(s.console, markup); }

void ShowAt(Session& s, int column, int row, std::string_view markup) {
  s.console.MoveCursor(column, row);
  console::PipeWriteLn(s.console, markup);
}

void ShowLines(Session& s, std::initializer_list<std::string_view> lines) {
  for (const auto line : lines) Show(s, line);
}

void Explain(Session& s, std::string_view headline, std::initializer_list<std::string_view> why) {
  Show(s, headline);
  s.console.WriteLineEnd();
  ShowLines(s, why);
}

void NoteFailure(Dialogue& d, Outcome step, std::string_view why) {
  // Indexed by the number of the Outcome, so the words must stay in that enum's order; the first
  // two values have no word.
  constexpr std::string_view kSteps[] = {"",      "",          "resolve", "connect", "tls",
                                         "login", "retrieval", "logoff",  "delivery"};
  // A later failure is still logged but does not replace the first one's step.
  if (d.outcome == Outcome::kDelivered) d.outcome = step;
  std::string head = std::string("failure ") + std::string(kSteps[static_cast<int>(step)]) + ": ";
  // Only the server's own text can hold what must not be logged.
  if (why.empty() && !d.line.text().empty())
    return runtime::LogEvent(d.session.log, head, d.line.text());
  runtime::LogEvent(d.session.log,
                    head + std::string(why.empty() ? "no reply, the connection closed" : why));
}

Answer Command(Dialogue& d, std::string_view command) {
  // Text still held must reach the file before the server hears another command; if that fails,
  // nothing more is sent and no reply is read.
  if (!FlushMailbox(d.mailbox).ok()) return Answer::kStopped;
  const Queued queued = TakeQueuedCommand(d, command);
  if (queued == Queued::kOutOfStep) return Answer::kStopped;  // stop without QUIT: safe
  // A command queued ahead has already gone out, so sending it again would earn a second reply and
  // shift every later one; only its reply is read below.
  if (queued == Queued::kNotQueued) {
    std::string text(command);
    text += "\r\n";
    net::SendText(d.connection, text);
  }
  d.session.console.Flush();
  // The reply stays in `d.line`, where NoteFailure finds the server's words if the caller reports
  // a refusal.
  return ReadReply(d.connection, d.line).ok() ? Answer::kOk : Answer::kRefused;
}

}  // namespace nimbel::retrieval
