// The built program against several real POP3 servers: its mailbox holds what each one serves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/fetch_run.h"
#include "support/pop3_servers.h"
#include "support/process.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;

// Lines a fetcher gets wrong most easily: byte-stuffed, empty, longer than 4096, 8-bit.
const std::vector<std::string> kMessages = {
    "From: a@example.net\nSubject: dots\n\n.leading dot\n..two dots\n.\n...\nend\n",
    "From: b@example.net\nSubject: empty lines\n\n\n\nbetween\n\n\n",
    "From: c@example.net\nSubject: long\n\n" + std::string(5000, 'x') + "\n" +
        std::string(9000, 'y') + "\n",
    "From: d@example.net\nSubject: 8-bit\n\n\xe9t\xe9 \xc3\xa9t\xc3\xa9\n\xff\x80\x01\n.\xe9\n",
};

// One server of the matrix, behind what the test needs of it.
class Server {
 public:
  virtual ~Server() = default;
  [[nodiscard]] virtual std::string Start() = 0;
  [[nodiscard]] virtual bool AddMessage(const std::string& message) = 0;
  virtual std::uint16_t port() const = 0;
  virtual std::string Log() const = 0;
  std::string user = "nimbel", password = "secret";
  // The server serves each stored message unchanged but for CR LF and byte-stuffing (an mbox
  // server may add status headers).
  bool serves_stored_bytes = false;
};

template <class Impl>
class ServerOf : public Server {
 public:
  template <class... Args>
  explicit ServerOf(bool stored_bytes, Args... args) : server_(args...) {
    serves_stored_bytes = stored_bytes;
  }
  std::string Start() override { return server_.Start(); }
  bool AddMessage(const std::string& message) override { return server_.AddMessage(message); }
  std::uint16_t port() const override { return server_.port(); }
  std::string Log() const override { return server_.Log(); }

 private:
  Impl server_;
};

enum class Kind { kDovecot, kPopa3d, kGnuPop3d };

std::unique_ptr<Server> Make(Kind kind) {
  if (kind == Kind::kDovecot) return std::make_unique<ServerOf<Dovecot>>(true);
  return std::make_unique<ServerOf<SpoolServer>>(
      false, kind == Kind::kPopa3d ? SpoolServerKind::kPopa3d : SpoolServerKind::kGnuPop3d);
}

std::optional<std::string> Capture(const Server& server) {
  return RetrieveAll(server.port(), server.user, server.password, 30s);
}

class ServerMatrix : public testing::TestWithParam<Kind> {};

TEST_P(ServerMatrix, MailboxHoldsExactlyWhatTheServerServes) {
  for (const bool deleteafter : {false, true}) {
    SCOPED_TRACE(deleteafter ? "deleteafter yes" : "deleteafter no");
    const std::unique_ptr<Server> server = Make(GetParam());
    const std::string why = server->Start();
    if (!why.empty()) GTEST_SKIP() << "server not available here: " << why;
    for (const auto& m : kMessages) ASSERT_TRUE(server->AddMessage(m));
    // A server may rewrite its mailbox on the first session (status headers); the second
    // capture is what it serves from then on.
    ASSERT_TRUE(Capture(*server)) << server->Log();
    const std::optional<std::string> served = Capture(*server);
    ASSERT_TRUE(served) << server->Log();
    // The capture really holds the lines under test, as a POP3 server must send them.
    const std::vector<std::string> parts = {"\r\n..leading dot\r\n", "\r\n..\r\n",
                                            "\r\n\r\n\r\nbetween", std::string(9000, 'y') + "\r\n",
                                            "\xff\x80\x01\r\n"};
    for (const auto& part : parts)
      EXPECT_NE(served->find(part), std::string::npos) << part.substr(0, 40);
    if (server->serves_stored_bytes) {
      std::string expected;
      for (const auto& m : kMessages) expected += ServedMessage(m);
      EXPECT_TRUE(*served == expected) << "not the stored messages as POP3 serves them";
    }

    const FetchRun run = RunFetch({.port = server->port(),
                                   .logon = server->user,
                                   .password = server->password,
                                   .deleteafter = deleteafter});
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_NE(run.process.out.find("4 New messages!"), std::string::npos) << run.process.out;
    EXPECT_TRUE(run.mailbox == *served) << server->Log();
    EXPECT_EQ(CountOnServer(server->port(), server->user, server->password),
              deleteafter ? 0u : kMessages.size());
    if (!deleteafter) {
      EXPECT_TRUE(Capture(*server) == served) << "the server's mail changed";
    }
  }
}

std::string KindName(const testing::TestParamInfo<Kind>& kind) {
  const char* names[] = {"Dovecot", "Popa3d", "GnuPop3d"};
  return names[static_cast<int>(kind.param)];
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerMatrix,
                         testing::Values(Kind::kDovecot, Kind::kPopa3d, Kind::kGnuPop3d), KindName);

}  // namespace
}  // namespace nimbel::test
