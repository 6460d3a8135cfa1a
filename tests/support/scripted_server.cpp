// A POP3 server for tests: plays a scripted scenario, or a small real mailbox, on loopback.
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace nimbel::test {
namespace {

using Clock = std::chrono::steady_clock;

// The outcome of one wait. A stop request is kept apart from a timeout because a timeout can be
// the normal end of a pause or a silent step.
enum class Wait { kReady, kTimeout, kStopped };

// Turns a deadline into poll()'s timeout argument, where -1 means wait without limit.
int RemainingMs(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  // A passed deadline gives 0, and a distant one is cut to 60 s so that it fits an int. With 90 s
  // left this returns 60000; WaitFor() then loops and asks again for the remaining 30 s.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on `fd` (-1: only for the stop descriptor or the deadline).
Wait WaitFor(int fd, short events, Clock::time_point deadline, int stop_fd) {
  // Repeats after an interrupted poll and after the 60 s cap in RemainingMs(), until one of the
  // three outcomes is certain.
  for (;;) {
    // poll() skips entries with a negative descriptor and leaves their `revents` at 0, so -1 works
    // for `fd` and for `stop_fd`.
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, RemainingMs(deadline));
    // A poll() failure other than an interruption is reported as a stop, which makes the callers
    // give up instead of looping.
    if (ready < 0 && errno != EINTR) return Wait::kStopped;
    // Checked before `fd`, so a stop wins even when data is ready too. After EINTR both `revents`
    // are still the zeros set above.
    if (fds[1].revents != 0) return Wait::kStopped;
    // Any event counts, not just the requested ones: poll() also reports hang-ups and errors, and
    // the send or receive that follows finds out which it was.
    if (ready > 0 && fds[0].revents != 0) return Wait::kReady;
    if (Clock::now() >= deadline) return Wait::kTimeout;
  }
}

Clock::time_point DeadlineAfter(Millis limit) {
  // time_point::max() is the mark RemainingMs() recognises as having no deadline, so it is
  // returned as it is, with nothing added to it.
  if (limit == kUntilClosed) return Clock::time_point::max();
  return Clock::now() + limit;
}

// Sleeps `duration` unless the run is stopped first (false then).
bool Pause(Millis duration, int stop_fd) {
  return WaitFor(-1, 0, DeadlineAfter(duration), stop_fd) == Wait::kTimeout;
}

// Sends every byte; false when the peer is gone, the run stopped, or the client stops reading.
bool SendAll(int fd, std::string_view bytes, Millis limit, int stop_fd) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT turns a full send buffer into EAGAIN, so the wait happens in WaitFor(), where a
    // stop is noticed. MSG_NOSIGNAL makes a vanished peer an error instead of a SIGPIPE that would
    // kill the test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      // A send may take only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The limit starts anew at each wait, so it bounds how long the client may stall, not how
      // long the whole send takes.
      if (WaitFor(fd, POLLOUT, DeadlineAfter(limit), stop_fd) != Wait::kReady) return false;
    } else if (errno != EINTR) {
      // EINTR matches none of the branches and simply goes round the loop again.
      return false;
    }
  }
  return true;
}

// The receiving side of one connection. Neither descriptor is owned, and `pending` carries bytes
// over from one ReadLine() to the next, so the same reader must serve the whole connection.
struct LineReader {
  int fd = -1;
  int stop_fd = -1;
  std::string pending;  // received, not yet taken as a line
  bool closed = false;  // the client closed (or reset) its side
};

// How a ReadLine() ended; `line` is filled only for kLine.
enum class ReadStatus { kLine, kClosed, kTimeout, kStopped };

// Moves the first LF-ended line out of `pending`, without its LF and a CR before it.
bool TakeLine(LineReader& reader, std::string& line) {
  // With "STAT\r\nQU" pending, the line becomes "STAT" and "QU" stays until its LF arrives.
  const std::size_t lf = reader.pending.find('\n');
  if (lf == std::string::npos) return false;
  std::size_t end = lf;
  // A bare LF is accepted as a line end too. Just one CR is dropped, so "a\r\r\n" yields "a\r".
  if (end > 0 && reader.pending[end - 1] == '\r') --end;
  line.assign(reader.pending, 0, end);
  reader.pending.erase(0, lf + 1);
  return true;
}

// Receives what is waiting; false when the client has closed.
bool ReceiveSome(LineReader& reader) {
  char chunk[4096];
  // Does one receive without blocking, so a caller that wants everything has to repeat it.
  const ssize_t got = ::recv(reader.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got > 0) {
    reader.pending.append(chunk, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
    // Zero bytes means FIN; an error such as a reset counts as closed as well. EINTR and the
    // would-block errors leave the reader open, so a result of true does not mean that bytes
    // arrived.
    reader.closed = true;
  }
  return !reader.closed;
}

ReadStatus ReadLine(LineReader& reader, Clock::time_point deadline, std::string& line) {
  for (;;) {
    // Buffered lines come before the closed flag and the wait. Lines that arrived together with a
    // FIN are thus still delivered, and several commands in one packet come out one per call.
    if (TakeLine(reader, line)) return ReadStatus::kLine;
    // An unfinished line is left in `pending`, where NoteClosed() picks it up.
    if (reader.closed) return ReadStatus::kClosed;
    const Wait wait = WaitFor(reader.fd, POLLIN, deadline, reader.stop_fd);
    if (wait == Wait::kTimeout) return ReadStatus::kTimeout;
    if (wait == Wait::kStopped) return ReadStatus::kStopped;
    // The result can be ignored: the next pass looks at `pending` and `closed` itself.
    ReceiveSome(reader);
  }
}

// ---- The mailbox mode ----

std::vector<std::string_view> MessageLines(std::string_view message) {
  // The views point into `message`, so they are valid only as long as its bytes. "a\r\nb" and
  // "a\nb\n" both give "a" and "b"; a final LF adds no empty line, while "a\n\n" gives "a" and "".
  std::vector<std::string_view> lines;
  while (!message.empty()) {
    const std::size_t lf = message.find('\n');
    // Without an LF, `lf` is npos and substr() takes all that is left.
    std::string_view line = message.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    message.remove_prefix(lf == std::string_view::npos ? message.size() : lf + 1);
  }
  return lines;
}

// The size of a message as it goes on the wire with CR LF line ends, before byte-stuffing.
std::size_t Octets(std::string_view message) {
  std::size_t octets = 0;
  // Each line counts two more for its CR LF, whatever ending is stored: "a\nbc" is 3 + 4 = 7
  // octets.
  for (std::string_view line : MessageLines(message)) octets += line.size() + 2;
  return octets;
}

// One session's state. `deleted` has one flag per message at the same index, and messages stay in
// place until CommitDeletions(), so the numbers the client sees do not shift during the session.
struct Pop3State {
  // A reference, so the deletions committed at QUIT reach the caller's mailbox.
  Mailbox& mailbox;
  std::vector<bool> deleted;
  std::optional<std::string> user;  // the name given by USER, awaiting PASS
  bool authorized = false;
  bool quit = false;
};

std::string Ok(std::string_view text) {
  // An empty text gives "+OK\r\n" without a trailing space.
  return (text.empty() ? "+OK" : "+OK " + std::string(text)) + "\r\n";
}
std::string Err(std::string_view text) { return "-ERR " + std::string(text) + "\r\n"; }

// The 0-based index of the live message `argument` names, if any.
std::optional<std::size_t> MessageIndex(const Pop3State& state, std::string_view argument) {
  // Nine digits at most keeps std::stoul below from overflowing and throwing. Leading zeros pass:
  // "007" names message 7.
  if (argument.empty() || argument.size() > 9) return std::nullopt;
  if (!std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::size_t number = std::stoul(std::string(argument));
  // The order matters: zero is ruled out before 1 is subtracted, and the upper bound is checked
  // before the flag is read. A deleted message is treated like one that never existed.
  if (number == 0 || number > state.deleted.size() || state.deleted[number - 1])
    return std::nullopt;
  return number - 1;
}

// Counts only messages not marked deleted. With sizes 7 and 10 and the first one deleted, the
// reply is "+OK 1 10".
std::string StatReply(const Pop3State& state) {
  std::size_t count = 0, octets = 0;
  for (std::size_t i = 0; i < state.deleted.size(); ++i) {
    if (state.deleted[i]) continue;
    ++count;
    octets += Octets(state.mailbox.messages[i]);
  }
  return Ok(std::to_string(count) + " " + std::to_string(octets));
}

std::string ListReply(const Pop3State& state, std::string_view argument) {
  // Gives "number size" for one message; the index counts from 0, the number on the wire from 1.
  auto entry = [&](std::size_t i) {
    return std::to_string(i + 1) + " " + std::to_string(Octets(state.mailbox.messages[i]));
  };
  if (!argument.empty()) {
    const auto index = MessageIndex(state, argument);
    return index ? Ok(entry(*index)) : Err("no such message");
  }
  // The status line of the full listing is the STAT reply. Entries keep their numbers, so after
  // DELE 2 a mailbox of three lists 1 and 3.
  std::string reply = StatReply(state);
  for (std::size_t i = 0; i < state.deleted.size(); ++i) {
    if (!state.deleted[i]) reply += entry(i) + "\r\n";
  }
  return reply + ".\r\n";
}

std::string RetrReply(const Pop3State& state, std::string_view argument) {
  const auto index = MessageIndex(state, argument);
  if (!index) return Err("no such message");
  const std::string& message = state.mailbox.messages[*index];
  // The announced size is the one STAT and LIST give; the dots added by stuffing and the closing
  // "." line are not counted.
  std::string reply = Ok(std::to_string(Octets(message)) + " octets");
  for (std::string_view line : MessageLines(message)) reply += ByteStuff(line) + "\r\n";
  return reply + ".\r\n";
}

std::string DeleReply(Pop3State& state, std::string_view argument) {
  const auto index = MessageIndex(state, argument);
  if (!index) return Err("no such message");
  // Only a mark, which RSET can take back. A second DELE of the same number gets "no such
  // message", because MessageIndex() skips marked messages.
  state.deleted[*index] = true;
  return Ok("message " + std::string(argument) + " deleted");
}

std::string AuthorizationReply(Pop3State& state, std::string_view keyword,
                               std::string_view argument) {
  if (keyword == "USER" && !argument.empty()) {
    // USER is accepted for any name and checked only with PASS. A repeated USER replaces the
    // earlier name.
    state.user = std::string(argument);
    return Ok("send PASS");
  }
  // The only USER that gets this far has no argument; other commands are refused until the login
  // succeeds.
  if (keyword != "PASS") return Err(keyword == "USER" ? "no user name" : "log in first");
  // PASS without a preceding USER fails, as an unset optional equals no name. The reply does not
  // tell which of the two was wrong.
  const bool good = state.user == state.mailbox.user && argument == state.mailbox.password;
  // Cleared whatever the outcome, so after a failed PASS the client must begin again with USER.
  state.user.reset();
  state.authorized = good;
  return good ? Ok("logged in") : Err("invalid user name or password");
}

std::string TransactionReply(Pop3State& state, std::string_view keyword,
                             std::string_view argument) {
  if (keyword == "STAT") return StatReply(state);
  if (keyword == "LIST") return ListReply(state, argument);
  if (keyword == "RETR") return RetrReply(state, argument);
  if (keyword == "DELE") return DeleReply(state, argument);
  if (keyword == "NOOP") return Ok("");
  if (keyword == "RSET") {
    // Lifting the marks is enough, because no message has been removed yet.
    std::fill(state.deleted.begin(), state.deleted.end(), false);
    return Ok("reset");
  }
  return Err(keyword == "USER" || keyword == "PASS" ? "already logged in" : "unknown command");
}

void CommitDeletions(Pop3State& state) {
  // The kept strings are moved out and the list is then replaced, after which `deleted` no longer
  // matches it by index. This must be the last use of the state; Answer() calls it only when it
  // has set `quit`.
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < state.deleted.size(); ++i) {
    if (!state.deleted[i]) kept.push_back(std::move(state.mailbox.messages[i]));
  }
  state.mailbox.messages = std::move(kept);
}

std::string Answer(Pop3State& state, std::string_view line) {
  // Splits at the first space only, so a password may contain spaces. "retr 2" becomes keyword
  // "RETR" and argument "2"; the argument's case is kept.
  const std::size_t space = line.find(' ');
  std::string keyword(line.substr(0, space));
  for (char& c : keyword) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  // CAPA and QUIT are handled ahead of the login check because they are answered in both states.
  if (keyword == "CAPA") return "+OK capability list follows\r\nUSER\r\n.\r\n";
  if (keyword == "QUIT") {
    state.quit = true;
    // A QUIT before login leaves the mailbox untouched, as does a connection that ends without
    // QUIT.
    if (state.authorized) CommitDeletions(state);
    return Ok("bye");
  }
  if (!state.authorized) return AuthorizationReply(state, keyword, argument);
  return TransactionReply(state, keyword, argument);
}

// Serves the session on `reader`; true when it ended with QUIT.
bool ServeMailboxOn(LineReader& reader, Mailbox& mailbox, const CommandSink& record,
                    Millis read_limit) {
  // The flags are sized once here, so the caller must not add or remove messages while the session
  // runs.
  Pop3State state{mailbox, std::vector<bool>(mailbox.messages.size(), false), std::nullopt, false,
                  false};
  if (!SendAll(reader.fd, Ok("Nimbel test POP3 server ready"), read_limit, reader.stop_fd))
    return false;
  std::string line;
  // Each command gets a fresh limit. A close, a timeout and a stop all end the loop alike; the
  // caller can tell a close by `reader.closed`.
  while (ReadLine(reader, DeadlineAfter(read_limit), line) == ReadStatus::kLine) {
    record(line);
    // The answer is computed before it is sent, so deletions are committed at QUIT even if "+OK
    // bye" cannot be delivered; the result is false in that case.
    if (!SendAll(reader.fd, Answer(state, line), read_limit, reader.stop_fd)) return false;
    if (state.quit) return true;
  }
  return false;
}

// ---- Playing a scenario ----

struct Play {
  // Holds the receive buffer for all steps, so bytes that arrive early in one step are still there
  // for the next.
  LineReader reader;
  net::Fd connection;
  ServerLimits limits;
  // Guards `transcript`, which the server thread writes while the test's thread may copy it
  // through Snapshot().
  std::mutex& mutex;
  Transcript& transcript;
};

void Record(Play& play, std::string_view line) {
  std::lock_guard lock(play.mutex);
  play.transcript.commands.emplace_back(line);
}

void Fail(Play& play, std::string why) {
  std::lock_guard lock(play.mutex);
  // Keeps the reason of the first failure; later ones are dropped.
  if (play.transcript.failed) return;
  play.transcript.failed = true;
  play.transcript.failure = std::move(why);
}

void NoteClosed(Play& play) {
  std::lock_guard lock(play.mutex);
  play.transcript.client_closed = true;
  // Only the bytes after the last LF are left here if the complete lines were taken first, as
  // ReadLine() and TakeWaiting() do.
  play.transcript.unterminated = play.reader.pending;
}

// Records the lines that have already arrived, without waiting, and notes a close.
void TakeWaiting(Play& play) {
  // ReceiveSome() returns true on an open connection even when nothing came, so the loop also
  // needs `pending` to have grown.
  std::size_t before;
  do {
    before = play.reader.pending.size();
  } while (ReceiveSome(play.reader) && play.reader.pending.size() > before);
  std::string line;
  while (TakeLine(play.reader, line)) Record(play, line);
  if (play.reader.closed) NoteClosed(play);
}

// Closes after taking what has already arrived, so that unread data does not turn the FIN
// into a reset.
void CloseOrderly(Play& play) {
  ::shutdown(play.reader.fd, SHUT_WR);
  TakeWaiting(play);
  // `reader.fd` now names a closed descriptor, which is why the step ends the run instead of
  // letting Drain() read from it.
  play.connection.reset();
}

enum class Next { kGoOn, kEnd };

Next PlaySend(Play& play, const Step& step) {
  for (const Piece& piece : step.pieces) {
    if (const auto* pause = std::get_if<Millis>(&piece)) {
      // A stop during the pause ends the run without a failure being noted; in PlayExpect() a stop
      // is a failure, since a command was still due.
      if (!Pause(*pause, play.reader.stop_fd)) return Next::kEnd;
    } else if (!SendAll(play.reader.fd, std::get<std::string>(piece), play.limits.read,
                        play.reader.stop_fd)) {
      TakeWaiting(play);  // a client that went away: record what it said before
      return Next::kEnd;
    }
  }
  return Next::kGoOn;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

Next PlayExpect(Play& play, const Step& step) {
  // Describes the wait for the failure messages: the quoted line, or "a command" when any line
  // will do.
  const std::string wanted = step.expected ? Quoted(*step.expected) : "a command";
  std::string line;
  switch (ReadLine(play.reader, DeadlineAfter(play.limits.read), line)) {
    case ReadStatus::kLine:
      Record(play, line);
      // TakeLine() has already removed the line end, so the expected text must be given without CR
      // LF.
      if (!step.expected || line == *step.expected) return Next::kGoOn;
      Fail(play, "expected " + wanted + ", received " + Quoted(line));
      return Next::kEnd;
    case ReadStatus::kClosed:
      NoteClosed(play);
      Fail(play, "the client closed while " + wanted + " was expected");
      return Next::kEnd;
    case ReadStatus::kTimeout:
      Fail(play, "no line within " + std::to_string(play.limits.read.count()) + " ms while " +
                     wanted + " was expected");
      return Next::kEnd;
    case ReadStatus::kStopped:
      break;
  }
  Fail(play, "stopped while " + wanted + " was expected");
  return Next::kEnd;
}

// Records lines until `deadline`; kEnd when the client closed or the run was stopped.
Next RecordUntil(Play& play, Clock::time_point deadline) {
  // The deadline covers the whole step, however many lines arrive. With time_point::max() only a
  // close or a stop ends it.
  std::string line;
  for (;;) {
    switch (ReadLine(play.reader, deadline, line)) {
      case ReadStatus::kLine:
        Record(play, line);
        break;
      case ReadStatus::kClosed:
        NoteClosed(play);
        return Next::kEnd;
      case ReadStatus::kTimeout:
        return Next::kGoOn;
      case ReadStatus::kStopped:
        return Next::kEnd;
    }
  }
}

// Records until the client closes or stays silent for the read limit.
void Drain(Play& play) {
  std::string line;
  ReadStatus status;
  // The limit counts from the last line, so a client that keeps sending complete lines is recorded
  // for as long as it does.
  while ((status = ReadLine(play.reader, DeadlineAfter(play.limits.read), line)) ==
         ReadStatus::kLine) {
    Record(play, line);
  }
  if (status == ReadStatus::kClosed) NoteClosed(play);
}

Next PlayMailbox(Play& play, const Step& step) {
  // Works on a copy, as the step is const and a QUIT removes messages from the list.
  Mailbox mailbox = step.mailbox;
  const bool quit = ServeMailboxOn(
      play.reader, mailbox, [&](std::string_view line) { Record(play, line); }, play.limits.read);
  {
    std::lock_guard lock(play.mutex);
    // Without a committed QUIT this is the full original list, because deletions were only marked.
    play.transcript.mailbox = mailbox.messages;
  }
  if (!quit) {
    if (play.reader.closed) NoteClosed(play);
    return Next::kEnd;
  }
  ::shutdown(play.reader.fd, SHUT_WR);
  // The client has been told goodbye and sees FIN, but its further lines can still be recorded by
  // later steps or Drain().
  return Next::kGoOn;
}

Next PlayStep(Play& play, const Step& step) {
  switch (step.kind) {
    case StepKind::kSend:
      return PlaySend(play, step);
    case StepKind::kExpect:
      return PlayExpect(play, step);
    case StepKind::kClose:
      CloseOrderly(play);
      return Next::kEnd;
    case StepKind::kHalfClose:
      ::shutdown(play.reader.fd, SHUT_WR);
      return Next::kGoOn;
    case StepKind::kReset: {
      // Closing with linger on and a zero timeout aborts the connection: the client gets RST, not
      // FIN, and unsent data is lost.
      const linger abort{1, 0};
      ::setsockopt(play.reader.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      play.connection.reset();
      return Next::kEnd;
    }
    case StepKind::kSilent:
      return RecordUntil(play, DeadlineAfter(step.duration));
    case StepKind::kMailbox:
      return PlayMailbox(play, step);
  }
  // Each case returns, so this serves only a `kind` outside the enum.
  return Next::kEnd;
}

Scenario One(Step step) { return Scenario{std::move(step)}; }

Step Of(StepKind kind) {
  // Fields that do not belong to `kind` keep their defaults, and PlayStep() does not read them.
  Step step;
  step.kind = kind;
  return step;
}

}  // namespace

// ---- Building scenarios ----

Scenario Send(std::initializer_list<Piece> pieces) {
  Step step = Of(StepKind::kSend);
  step.pieces = pieces;
  return One(std::move(step));
}
Scenario Expect(std::optional<std::string> expected) {
  Step step = Of(StepKind::kExpect);
  step.expected = std::move(expected);
  return One(std::move(step));
}
Scenario Close() { return One(Of(StepKind::kClose)); }
Scenario HalfClose() { return One(Of(StepKind::kHalfClose)); }
Scenario Reset() { return One(Of(StepKind::kReset)); }
Scenario Silent(Millis duration) {
  Step step = Of(StepKind::kSilent);
  step.duration = duration;
  return One(std::move(step));
}
Scenario ServeMailbox(Mailbox mailbox) {
  Step step = Of(StepKind::kMailbox);
  step.mailbox = std::move(mailbox);
  return One(std::move(step));
}

Scenario Greeting(std::string_view line) { return Send({std::string(line) + "\r\n"}); }

Scenario Reply(std::string_view command, std::string_view reply) {
  // The strings copy the views, since the scenario is played later and may outlive the caller's
  // text.
  return Join({Expect(std::string(command)), Send({std::string(reply) + "\r\n"})});
}

Scenario Login(std::string_view user, std::string_view password) {
  return Join({Reply("USER " + std::string(user), "+OK send PASS"),
               Reply("PASS " + std::string(password), "+OK logged in")});
}

Scenario Stat(int count, int octets) {
  return Reply("STAT", "+OK " + std::to_string(count) + " " + std::to_string(octets));
}

Scenario Retr(int number, const std::vector<std::string>& lines) {
  // The reply is sent as one piece. `lines` go out unstuffed, so a test can send a stray "." on
  // purpose; pass them through ByteStuff() for a well-formed message.
  std::string text = "+OK message follows\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  return Join({Expect("RETR " + std::to_string(number)), Send({text + ".\r\n"})});
}

Scenario Dele(int number) { return Reply("DELE " + std::to_string(number), "+OK message deleted"); }

// The closing step ends the run, so anything joined after it is ignored.
Scenario Quit() { return Join({Reply("QUIT", "+OK bye"), Close()}); }

Scenario Join(std::initializer_list<Scenario> parts) {
  Scenario joined;
  for (const Scenario& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

std::string ByteStuff(std::string_view line) {
  // Doubles a leading dot so that a text line cannot be taken for the end of the message: "."
  // becomes ".." and ".x" becomes "..x".
  return (line.starts_with('.') ? "." : "") + std::string(line);
}

// ---- Sockets ----

net::Fd ListenLoopback(std::uint16_t port) {
  net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // SO_REUSEADDR lets a fixed port be bound again while connections from an earlier run are still
  // in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Bound to loopback only, so other machines cannot reach the test server.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    // Closing the descriptor may change errno, and the ScriptedServer constructor reads it for its
    // message, so the bind or listen error is put back.
    const int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

net::Fd ConnectLoopback(std::uint16_t port) {
  net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() or connect() both come back as an invalid Fd, so the caller has one thing to
  // check.
  if (fd.valid() &&
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fd.reset();
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // 0 stands for failure; a bound socket has a non-zero port.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void ServeMailboxSession(int connection, Mailbox& mailbox, const CommandSink& record,
                         Millis read_limit, int stop_fd) {
  // Runs one mailbox session on a connection the caller already has. The descriptor is borrowed
  // and still open afterwards, and bytes left in this reader's buffer are dropped on return.
  LineReader reader;
  reader.fd = connection;
  reader.stop_fd = stop_fd;
  ServeMailboxOn(reader, mailbox, record, read_limit);
}

// ---- The server ----

ScriptedServer::ScriptedServer(Scenario scenario, ServerLimits limits)
    : limits_(limits), listener_(ListenLoopback(0)), stop_(::eventfd(0, EFD_CLOEXEC)) {
  if (!listener_.valid() || !stop_.valid()) {
    error_ = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return;
  }
  // Asks the socket for its port, since binding to 0 left the choice to the kernel. The socket is
  // already listening, so a client may connect before the thread gets to accept.
  port_ = LocalPort(listener_.get());
  try {
    thread_ = std::thread([this, s = std::move(scenario)]() mutable { Run(std::move(s)); });
  } catch (const std::system_error& e) {
    error_ = std::string("cannot start the server thread: ") + e.what();
    // Back to 0, so that a non-zero port() means the scenario is really being played.
    port_ = 0;
  }
}

// Ends an unfinished run at once and joins its thread, which uses this object's members until it
// returns.
ScriptedServer::~ScriptedServer() { Finish(Millis(0)); }

Transcript ScriptedServer::Finish(Millis limit) {
  {
    std::unique_lock lock(mutex_);
    // Returns early as soon as Run() sets `done_`; after `limit` it goes on regardless and the
    // stop below takes effect.
    done_cv_.wait_for(lock, limit, [this] { return done_; });
  }
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Nothing here reads the eventfd, so it stays readable and each later WaitFor() in the run
    // returns kStopped too, not just the current one.
    if (::write(stop_.get(), &one, sizeof one) < 0) {
      // The eventfd cannot be full after one write; nothing else can fail here.
    }
    // Done outside the lock, because Run() needs the mutex for its last lines.
    thread_.join();
  }
  return Snapshot();
}

Transcript ScriptedServer::Snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can inspect it while the run goes on.
  return transcript_;
}

void ScriptedServer::Run(Scenario scenario) {
  Play play{LineReader(), net::Fd(), limits_, mutex_, transcript_};
  play.reader.stop_fd = stop_.get();
  const Wait wait = WaitFor(listener_.get(), POLLIN, DeadlineAfter(limits_.accept), stop_.get());
  if (wait == Wait::kReady)
    play.connection.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // Closed whether or not a client came, so later connection attempts are refused at once.
  listener_.reset();
  if (!play.connection.valid()) {
    Fail(play, "no client connected within " + std::to_string(limits_.accept.count()) + " ms");
  } else {
    {
      std::lock_guard lock(mutex_);
      transcript_.accepted = true;
    }
    // From here the reader borrows the descriptor that `play.connection` owns.
    play.reader.fd = play.connection.get();
    Next next = Next::kGoOn;
    for (const Step& step : scenario) {
      if ((next = PlayStep(play, step)) == Next::kEnd) break;
    }
    // Skipped after kEnd, when the connection may already be closed or the run stopped.
    if (next == Next::kGoOn) Drain(play);
  }
  play.connection.reset();
  // Taken only after the connection is closed and held while `done_` changes, so Finish() cannot
  // miss the notification between its check and its wait.
  std::lock_guard lock(mutex_);
  done_ = true;
  done_cv_.notify_all();
}

}  // namespace nimbel::test
