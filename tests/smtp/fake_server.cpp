// The scripted SMTP/LMTP server: one connection, commands answered in order, DATA read raw.
#include "smtp/fake_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstdint>

#include "text/strings.h"

namespace nimbel::test {
namespace {

// Runs one scripted mail dialogue on a thread of its own: Run takes a single connection, Serve
// reads its lines and hands each to Answer, and after a 354 ReadData takes the message straight
// from the reader's pending bytes. The server thread and the test's thread share record_ and the
// listener's end state under mutex_, while the reply counters belong to the server thread alone.
// Finish is where the thread is told to stop and is joined, and the destructor goes through it
// too.
constexpr Millis kLimit = std::chrono::seconds(10);  // for each wait on the client

// Cuts at the first space or colon; with neither, npos makes substr take the whole line, so a bare
// QUIT works.
std::string Verb(const std::string& command) {
  return text::UpperCaseText(command.substr(0, command.find_first_of(" :")));
}

}  // namespace

FakeSmtpServer::FakeSmtpServer(SmtpScript script)
    : script_(std::move(script)),
      listener_(ListenLoopback(0)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without both descriptors no thread starts and port_ stays 0; Finish then returns an empty
  // record at once.
  if (!listener_.valid() || !stop_.valid()) return;
  port_ = LocalPort(listener_.get());
  thread_ = std::thread([this] { Run(); });
}

// A zero limit skips the wait for the client: the server is stopped and joined at once, as a
// joinable std::thread must not be destroyed.
FakeSmtpServer::~FakeSmtpServer() { static_cast<void>(Finish(Millis(0))); }

std::string FakeSmtpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

SmtpRecord FakeSmtpServer::Finish(Millis limit) {
  if (thread_.joinable()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (listener_.get() < 0) break;
      }
      std::this_thread::sleep_for(Millis(10));
    }
    const std::uint64_t one = 1;
    // Wakes a server still waiting for a connection or a line; otherwise join could last until
    // that wait's own limit.
    static_cast<void>(::write(stop_.get(), &one, sizeof one));
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  return record_;
}

void FakeSmtpServer::Run() {
  if (WaitFor(listener_.get(), POLLIN, DeadlineAfter(std::chrono::seconds(30)), stop_.get()) ==
      Wait::kReady) {
    test::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    LineReader reader;
    reader.fd = client.get();
    reader.stop_fd = stop_.get();
    if (client.valid()) Serve(reader);
  }
  std::lock_guard lock(mutex_);
  listener_.reset();  // marks the run ended
}

bool FakeSmtpServer::Say(LineReader& reader, const std::string& reply) {
  return SendWithin(reader.fd, reply + "\r\n", kLimit, reader.stop_fd);
}

void FakeSmtpServer::Serve(LineReader& reader) {
  if (script_.silent) {
    std::string ignored;
    while (ReadLine(reader, DeadlineAfter(kLimit), ignored) == ReadStatus::kLine) {
    }
    return;
  }
  if (!Say(reader, script_.greeting)) return;
  std::string line;
  while (ReadLine(reader, DeadlineAfter(kLimit), line) == ReadStatus::kLine) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply, so a command whose reply fails is kept. The lock must end
      // before Answer, which takes the same non-recursive mutex.
      record_.commands.push_back(line);
    }
    if (!Answer(reader, line)) return;
  }
}

bool FakeSmtpServer::Answer(LineReader& reader, const std::string& command) {
  const std::string verb = Verb(command);
  if (verb == "EHLO" || verb == "LHLO") {
    std::string reply = "250-fake.test";
    for (const auto& e : script_.extensions) reply += "\r\n250-" + e;
    reply += "\r\n250 HELP";
    return Say(reader, reply);
  }
  if (verb == "STARTTLS") return Say(reader, script_.starttls);
  if (verb == "AUTH") return Say(reader, script_.auth);
  if (verb == "MAIL") {
    // Only the accepted count restarts with each message; rcpt_seen_ and dots_ run on, so with one
    // recipient per message the second message gets script_.rcpt[1].
    rcpt_taken_ = 0;
    // A pipelining client has sent its RCPTs and DATA already: they are there to be seen.
    const bool waiting = reader.pending.find("DATA\r\n") == std::string::npos;
    if (waiting) std::this_thread::sleep_for(Millis(20));
    // The MAIL reply is still held back here, so a DATA found in pending was sent without waiting
    // for it.
    ReceiveSome(reader);
    if (reader.pending.find("DATA\r\n") != std::string::npos) {
      std::lock_guard lock(mutex_);
      record_.pipelined = true;
    }
    return Say(reader, script_.mail);
  }
  if (verb == "RCPT") {
    const std::string reply =
        rcpt_seen_ < script_.rcpt.size() ? script_.rcpt[rcpt_seen_] : "250 2.1.5 Ok";
    ++rcpt_seen_;
    if (reply.starts_with('2')) ++rcpt_taken_;
    return Say(reader, reply);
  }
  if (verb == "DATA") {
    std::string reply = script_.data;
    if (reply.empty())
      reply = rcpt_taken_ > 0 ? "354 End data with <CR><LF>.<CR><LF>"
                              : "554 5.5.1 Error: no valid recipients";
    if (!Say(reader, reply)) return false;
    // Only a 354 switches to raw reading; after another reply the session goes on with commands.
    return !reply.starts_with("354") || ReadData(reader);
  }
  if (verb == "QUIT") {
    static_cast<void>(Say(reader, "221 2.0.0 Bye"));
    return false;
  }
  if (verb == "RSET" || verb == "NOOP") return Say(reader, "250 2.0.0 Ok");
  return Say(reader, "502 5.5.2 Error: command not recognized");
}

bool FakeSmtpServer::ReadData(LineReader& reader) {
  const auto deadline = DeadlineAfter(kLimit);
  std::size_t end = std::string::npos;
  for (;;) {
    // An empty message has its dot first, with no CR LF before it for the search below to find.
    if (reader.pending.starts_with(".\r\n")) end = 0;
    if (end == std::string::npos) {
      const std::size_t found = reader.pending.find("\r\n.\r\n");
      // Keeps the last line's CR LF in the message: for "Hi\r\n.\r\n" found is 2 and end 4, and
      // erasing 7 bytes leaves just what followed the dot.
      if (found != std::string::npos) end = found + 2;
    }
    if (end != std::string::npos) break;
    if (reader.closed || WaitFor(reader.fd, POLLIN, deadline, reader.stop_fd) != Wait::kReady) {
      return false;
    }
    ReceiveSome(reader);
  }
  {
    std::lock_guard lock(mutex_);
    record_.messages.push_back(reader.pending.substr(0, end));
  }
  reader.pending.erase(0, end + 3);
  if (script_.at_dot == AtDot::kClose) return false;
  if (script_.at_dot == AtDot::kSilent) {
    WaitFor(reader.fd, POLLIN, DeadlineAfter(kLimit), reader.stop_fd);
    return false;
  }
  // LMTP answers once for each accepted recipient, so two of them use up two entries of
  // script_.dot; SMTP answers once.
  const std::size_t replies = script_.lmtp ? rcpt_taken_ : 1;
  for (std::size_t i = 0; i < replies; ++i) {
    const std::string reply = dots_ < script_.dot.size() ? script_.dot[dots_] : "250 2.0.0 Ok";
    ++dots_;
    if (!Say(reader, reply)) return false;
  }
  return true;
}

}  // namespace nimbel::test
