// An intentionally simplistic SMTP/LMTP server on loopback for the dialogue's tests: it answers
// from a script, records every command and each message's DATA bytes exactly as they came.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fd.h"
#include "support/sockets.h"

namespace nimbel::test {

enum class AtDot { kReply, kClose, kSilent };

// A reply may hold several lines joined by "\r\n"; the server ends it with one more.
struct SmtpScript {
  bool lmtp = false;
  bool silent = false;  // accepts, then says nothing at all
  std::string greeting = "220 fake.test ESMTP";
  std::vector<std::string> extensions = {"PIPELINING", "8BITMIME", "SIZE 1000000"};
  std::string starttls = "454 4.7.0 TLS not available";
  std::string auth = "235 2.7.0 Authentication successful";
  std::string mail = "250 2.1.0 Ok";
  std::vector<std::string>
      rcpt;          // each RCPT's reply, counted over the whole session; then "250 2.1.5 Ok"
  std::string data;  // "": 354 when a recipient was taken, else 554
  std::vector<std::string> dot;  // each reply after a "." in order; past the end "250 2.0.0 Ok"
  AtDot at_dot = AtDot::kReply;
};

struct SmtpRecord {
  std::vector<std::string> commands;  // every line outside DATA, in order, without CR LF
  std::vector<std::string> messages;  // each DATA text as received, without the final ".\r\n"
  bool pipelined = false;             // a DATA arrived before the reply to its MAIL went out
  std::string failure;                // why the script could not be followed
};

class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(SmtpScript script);
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", for Options::server.
  std::string address() const;
  // Waits up to `limit` for the client to close, stops the server, and returns the record.
  SmtpRecord Finish(Millis limit = std::chrono::seconds(20));

 private:
  void Run();
  void Serve(LineReader& reader);
  bool Answer(LineReader& reader, const std::string& command);
  bool ReadData(LineReader& reader);
  bool Say(LineReader& reader, const std::string& reply);

  SmtpScript script_;
  test::Fd listener_;
  test::Fd stop_;  // an eventfd: readable once the server must end
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  SmtpRecord record_;
  std::size_t rcpt_seen_ = 0, rcpt_taken_ = 0, dots_ = 0;
  std::thread thread_;
};

}  // namespace nimbel::test
