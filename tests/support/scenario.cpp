// The scripted POP3 server: scenario builders and the thread that plays one.
#include "support/scenario.h"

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

// Sleeps `duration` unless the run is stopped first (false then).
bool Pause(Millis duration, int stop_fd) {
  // With no descriptor to watch, only the stop signal can cut the wait short, so a timeout means
  // the full pause was slept.
  return WaitFor(-1, 0, DeadlineAfter(duration), stop_fd) == Wait::kTimeout;
}

// ---- Playing a scenario ----

struct Play {
  // The reader only borrows the descriptor that `connection` owns. Once a step resets
  // `connection`, reader.fd is stale, which is why those steps return Next::kEnd.
  LineReader reader;
  test::Fd connection;
  ServerLimits limits;
  // Both refer to the ScriptedServer's members. The test thread may call Snapshot during play, so
  // each access to the transcript takes the lock.
  std::mutex& mutex;
  Transcript& transcript;
};

void Record(Play& play, std::string_view line) {
  std::lock_guard lock(play.mutex);
  play.transcript.commands.emplace_back(line);
}

void Fail(Play& play, std::string why) {
  std::lock_guard lock(play.mutex);
  // The first failure wins, since later ones tend to be its consequences.
  if (play.transcript.failed) return;
  play.transcript.failed = true;
  play.transcript.failure = std::move(why);
}

void NoteClosed(Play& play) {
  std::lock_guard lock(play.mutex);
  play.transcript.client_closed = true;
  // Whatever is still pending is a line the client never finished, so complete lines must have
  // been taken out before this call.
  play.transcript.unterminated = play.reader.pending;
}

// Records the lines that have already arrived, without waiting, and notes a close.
void TakeWaiting(Play& play) {
  std::size_t before;
  do {
    // Repeats while a round adds bytes. Lines are split off only afterwards, so the size
    // comparison sees nothing but growth.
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
  // The client has already been sent the end of our data, but its last commands may still be in
  // the socket buffer; they go into the transcript before the descriptor is closed.
  TakeWaiting(play);
  play.connection.reset();
}

enum class Next { kGoOn, kEnd };

Next PlaySend(Play& play, const Step& step) {
  // Pieces go out in order, so a reply can be split: "+O", a pause of 50 ms, then "K\r\n" reaches
  // the client in two parts. A stop or a failed send ends the play without marking it failed.
  for (const Piece& piece : step.pieces) {
    if (const auto* pause = std::get_if<Millis>(&piece)) {
      if (!Pause(*pause, play.reader.stop_fd)) return Next::kEnd;
    } else if (!SendWithin(play.reader.fd, std::get<std::string>(piece), play.limits.read,
                           play.reader.stop_fd)) {
      TakeWaiting(play);  // a client that went away: record what it said before
      return Next::kEnd;
    }
  }
  return Next::kGoOn;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

Next PlayExpect(Play& play, const Step& step) {
  const std::string wanted = step.expected ? Quoted(*step.expected) : "a command";
  std::string line;
  switch (ReadLine(play.reader, DeadlineAfter(play.limits.read), line)) {
    case ReadStatus::kLine:
      // Recorded before it is compared, so the transcript also shows the line that broke the
      // script.
      Record(play, line);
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
  // Reached when Finish stops the server while the script still waits for the client, so an
  // unplayed expectation counts as a failure.
  Fail(play, "stopped while " + wanted + " was expected");
  return Next::kEnd;
}

// Records lines until `deadline`; kEnd when the client closed or the run was stopped.
Next RecordUntil(Play& play, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    // The deadline is fixed by the caller, so arriving lines do not prolong the silence; in Drain
    // each line starts a new read limit.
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
  while ((status = ReadLine(play.reader, DeadlineAfter(play.limits.read), line)) ==
         ReadStatus::kLine) {
    Record(play, line);
  }
  if (status == ReadStatus::kClosed) NoteClosed(play);
}

Next PlayMailbox(Play& play, const Step& step) {
  // The step is const, so the session works on a copy. Its messages are published afterwards
  // whether or not the session ended with a quit, so a test can see what was left after a broken
  // one.
  Mailbox mailbox = step.mailbox;
  const bool quit = ServeMailboxOn(
      play.reader, mailbox, [&](std::string_view line) { Record(play, line); }, play.limits.read);
  {
    std::lock_guard lock(play.mutex);
    play.transcript.mailbox = mailbox.messages;
  }
  if (!quit) {
    if (play.reader.closed) NoteClosed(play);
    return Next::kEnd;
  }
  ::shutdown(play.reader.fd, SHUT_WR);
  // Only our sending side is closed, so later steps or the final Drain can still record what the
  // client sends and its close.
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
      // Lingering on with zero seconds makes close drop unsent data and send a reset instead of a
      // FIN. It must be set before the descriptor is closed.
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
  return Next::kEnd;
}

// Builders return lists even for one step, so Join can chain single steps and whole dialogues
// alike.
Scenario One(Step step) { return Scenario{std::move(step)}; }

Step Of(StepKind kind) {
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
  // The reply is sent only if the command matches exactly, because a mismatch ends the play at the
  // Expect step.
  return Join({Expect(std::string(command)), Send({std::string(reply) + "\r\n"})});
}

Scenario Login(std::string_view user, std::string_view password) {
  return Join({Reply("USER " + std::string(user), "+OK send PASS"),
               Reply("PASS " + std::string(password), "+OK logged in")});
}

Scenario Stat(int count, int octets) {
  // Stat(2, 300) waits for "STAT" and answers "+OK 2 300"; the numbers are not checked against any
  // messages.
  return Reply("STAT", "+OK " + std::to_string(count) + " " + std::to_string(octets));
}

Scenario Retr(int number, const std::vector<std::string>& lines) {
  std::string text = "+OK message follows\r\n";
  // Lines go out as given, without byte-stuffing: a caller who wants the client to see ".x" must
  // pass "..x". With no lines the reply is the status line followed directly by the "." line.
  for (const std::string& line : lines) text += line + "\r\n";
  return Join({Expect("RETR " + std::to_string(number)), Send({text + ".\r\n"})});
}

Scenario Dele(int number) { return Reply("DELE " + std::to_string(number), "+OK message deleted"); }

// The close ends the play, so steps joined after Quit are never reached.
Scenario Quit() { return Join({Reply("QUIT", "+OK bye"), Close()}); }

Scenario Join(std::initializer_list<Scenario> parts) {
  Scenario joined;
  for (const Scenario& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// ---- The server ----

ScriptedServer::ScriptedServer(Scenario scenario, ServerLimits limits)
    : limits_(limits), listener_(ListenLoopback(0)), stop_(::eventfd(0, EFD_CLOEXEC)) {
  if (!listener_.valid() || !stop_.valid()) {
    error_ = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return;
  }
  // Port 0 let the system pick a free port, so the number has to be read back. The socket already
  // listens, so a client may connect before the thread reaches accept.
  port_ = LocalPort(listener_.get());
  try {
    thread_ = std::thread([this, s = std::move(scenario)]() mutable { Run(std::move(s)); });
  } catch (const std::system_error& e) {
    error_ = std::string("cannot start the server thread: ") + e.what();
    port_ = 0;
  }
}

// A zero limit stops a running script at once. The join inside must happen before the members go,
// since the thread uses them.
ScriptedServer::~ScriptedServer() { Finish(Millis(0)); }

Transcript ScriptedServer::Finish(Millis limit) {
  {
    std::unique_lock lock(mutex_);
    done_cv_.wait_for(lock, limit, [this] { return done_; });
  }
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Makes the eventfd readable, which wakes the waits that were given stop_fd. After a first
    // Finish the thread is no longer joinable, so a further call just returns the transcript.
    if (::write(stop_.get(), &one, sizeof one) < 0) {
      // The eventfd cannot be full after one write; nothing else can fail here.
    }
    thread_.join();
  }
  return Snapshot();
}

Transcript ScriptedServer::Snapshot() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

void ScriptedServer::Run(Scenario scenario) {
  Play play{LineReader(), test::Fd(), limits_, mutex_, transcript_};
  play.reader.stop_fd = stop_.get();
  const Wait wait = WaitFor(listener_.get(), POLLIN, DeadlineAfter(limits_.accept), stop_.get());
  if (wait == Wait::kReady)
    play.connection.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // One client per server: with the listener closed, a second connection attempt is refused
  // instead of hanging in the queue.
  listener_.reset();
  if (!play.connection.valid()) {
    Fail(play, "no client connected within " + std::to_string(limits_.accept.count()) + " ms");
  } else {
    {
      std::lock_guard lock(mutex_);
      transcript_.accepted = true;
    }
    play.reader.fd = play.connection.get();
    Next next = Next::kGoOn;
    for (const Step& step : scenario) {
      if ((next = PlayStep(play, step)) == Next::kEnd) break;
    }
    // Only a script played to its end is drained, so extra commands and the client's close are
    // still recorded; an empty scenario comes straight here.
    if (next == Next::kGoOn) Drain(play);
  }
  // Closed before done_ is set, so a Finish that wakes on done_ finds the connection already gone.
  play.connection.reset();
  std::lock_guard lock(mutex_);
  done_ = true;
  done_cv_.notify_all();
}

}  // namespace nimbel::test
