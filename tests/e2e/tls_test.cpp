// The built program over TLS: POP3S and STLS against a private Dovecot, and every refusal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/certificates.h"
#include "support/config_file.h"
#include "support/dovecot.h"
#include "support/fetch_run.h"
#include "support/process.h"
#include "support/pty_screen.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;

// Runs the built program with different TLS settings and checks what it printed, what it stored
// and what reached the server. The fixture starts a private Dovecot with a chosen certificate and
// loads it with these messages; tests that need real handshakes fetch from it and compare with a
// plain run or expect a refusal. Scripted servers stand in where the peer must misbehave right
// after STLS. Fixture tests call StartWith first and skip when it returns false, since the server
// is usable only after that.
const std::vector<std::string> kMessages = {
    "From: a@example.net\nSubject: one\n\nbody\n.leading dot\n",
    "From: b@example.net\nSubject: two\n\n" + std::string(70000, 'y') + "\nend\n",
};

constexpr char kSecureFailure[] = "Can NOT connect securely.";

using Outcome = FetchRun;

// The lines in `tls_lines` are appended to the configuration as written, so each must end with its
// own line feed; the login stays at FetchConfig's defaults.
Outcome Fetch(std::uint16_t port, const std::string& tls_lines) {
  return RunFetch({.port = port, .more = tls_lines});
}

class TlsDovecot : public ::testing::Test {
 protected:
  // A Dovecot with `cert` and the test messages; false (and a skip) when none can run here.
  bool StartWith(const std::string& cert) {
    // The certificates come first because both option paths below point into them.
    if (!Certs().error.empty()) {
      skip_ = "no test certificates: " + Certs().error;
      return false;
    }
    server_ = std::make_unique<Dovecot>();
    DovecotOptions options;
    options.tls_cert = Certs().Path(cert + ".pem");
    options.tls_key = Certs().Path(cert + ".key");
    const std::string why = server_->Start(options);
    if (!why.empty()) skip_ = "no private Dovecot with TLS here: " + why;
    // After a failed start the loop adds nothing, so the start's reason stays in skip_. The
    // 70000-character line is larger than one TLS record can carry (16384 bytes), so fetching it
    // must join several records.
    for (const auto& m : kMessages) {
      if (why.empty() && !server_->AddMessage(m)) skip_ = "cannot add a message";
    }
    return skip_.empty();
  }
  // Empty means ready. The skip itself has to stand in the test body, because GTEST_SKIP returns
  // only from the function that holds it.
  std::string skip_;
  std::unique_ptr<Dovecot> server_;
};

TEST_F(TlsDovecot, Pop3sAndStlsFetchWhatThePlainRunFetches) {
  if (!StartWith("good")) GTEST_SKIP() << skip_;
  // This run is the yardstick for the cases below, which read the same mailbox again, so it must
  // leave the messages on the server.
  const Outcome plain = Fetch(server_->port(), "");
  // These two are assertions because two failed runs would also have equal mailboxes and prove
  // nothing.
  ASSERT_EQ(plain.process.exit_code, 0) << plain.process.err;
  ASSERT_NE(plain.process.out.find("2 New messages!"), std::string::npos) << plain.process.out;
  const std::string cafile = "cafile " + Certs().Path("ca.pem") + "\n";
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string lines;
  };
  // STLS starts on the plain port and upgrades there, while POP3S has its own port. The mixed case
  // in "TLS StartTLS" checks that key and value are read in any case.
  const std::vector<Case> cases = {
      {"POP3S", server_->pop3s_port(), "tls yes\n" + cafile},
      {"STLS", server_->port(), "TLS StartTLS\n" + cafile},
      // The commands queued ahead go through TLS without waiting, as plain ones do.
      {"POP3S pipelined", server_->pop3s_port(), "tls yes\npipelining yes\n" + cafile},
      {"STLS pipelined", server_->port(), "tls starttls\npipelining yes\n" + cafile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome secure = Fetch(c.port, c.lines);
    EXPECT_EQ(secure.process.exit_code, 0) << secure.process.err;
    EXPECT_EQ(secure.mailbox, plain.mailbox) << server_->Log();
    // The screen of a secure session is exactly the plain one.
    EXPECT_EQ(secure.process.out, plain.process.out);
  }
}

TEST_F(TlsDovecot, FingerprintPinsTheCertificateWithoutItsChain) {
  if (!StartWith("self")) GTEST_SKIP() << skip_;
  std::string pin = Certs().Fingerprint("self");
  // 95 characters are 32 bytes of two hex digits each with 31 separators between them: 64 + 31.
  ASSERT_EQ(pin.size(), 95u) << pin;
  // A lower-case pin must match too. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  for (auto& ch : pin) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // No cafile is given, so acceptance has to come from the pin.
  const Outcome run = Fetch(server_->pop3s_port(), "tls yes\nfingerprint " + pin + "\n");
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  EXPECT_NE(run.process.out.find("2 New messages!"), std::string::npos) << run.process.out;
}

// Each refusal ends with its text, fetches nothing, and never logs in.
void ExpectRefused(const Outcome& run, const std::string& reason, const Dovecot& server) {
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  EXPECT_NE(run.process.out.find(kSecureFailure), std::string::npos) << run.process.out;
  EXPECT_NE(run.process.out.find(reason), std::string::npos) << run.process.out;
  // The screen shows the client's side of the login, and the server's log checked last shows the
  // other side.
  EXPECT_EQ(run.process.out.find("Sending username"), std::string::npos) << run.process.out;
  EXPECT_EQ((run.process.out + run.process.err).find("secret"), std::string::npos);
  EXPECT_FALSE(run.fetched);
  EXPECT_EQ(server.Log().find("user=<nimbel>"), std::string::npos) << server.Log();
}

TEST_F(TlsDovecot, RefusesACertificateForAnotherName) {
  if (!StartWith("other")) GTEST_SKIP() << skip_;
  // With the test CA given, the chain is not what fails, and the name check has to be what
  // refuses.
  const std::string cafile = "cafile " + Certs().Path("ca.pem") + "\n";
  for (const bool starttls : {false, true}) {
    SCOPED_TRACE(starttls ? "STLS" : "POP3S");
    const Outcome run = Fetch(starttls ? server_->port() : server_->pop3s_port(),
                              (starttls ? "tls starttls\n" : "tls yes\n") + cafile);
    ExpectRefused(run, "The server's certificate is not for this host name.", *server_);
  }
}

TEST_F(TlsDovecot, RefusesAnUntrustedChainAndAWrongFingerprint) {
  if (!StartWith("good")) GTEST_SKIP() << skip_;
  struct Case {
    std::string lines;
    const char* reason;
  };
  // In order: no cafile at all, a cafile holding another certificate, another certificate's pin,
  // and a pin of a single byte. The last must count as a mismatch, not as a partial match.
  const std::vector<Case> cases = {
      {"tls yes\n", "The server's certificate could not be verified."},
      {"tls yes\ncafile " + Certs().Path("self.pem") + "\n",
       "The server's certificate could not be verified."},
      {"tls yes\nfingerprint " + Certs().Fingerprint("self") + "\n",
       "The server's certificate does not match the fingerprint."},
      {"tls yes\nfingerprint 00\n", "The server's certificate does not match the fingerprint."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    ExpectRefused(Fetch(server_->pop3s_port(), c.lines), c.reason, *server_);
  }
}

// STLS against a scripted server: a refusal, bytes past the "+OK" that would be taken for the
// handshake, and a server that never speaks TLS each end the session without credentials.
TEST(TlsScripted, StlsRefusedOrFollowedByBytesSendsNoCredentials) {
  struct Case {
    const char* name;
    Scenario script;
    const char* reason;
  };
  // The 300 ms pause in the last script keeps "hello" apart from the "+OK", so it arrives as a bad
  // answer to the handshake and not as leftover plain text.
  const std::vector<Case> cases = {
      {"refused", Join({Greeting(), Reply("STLS", "-ERR not here")}),
       "The server refused to start TLS (STLS)."},
      {"bytes after +OK", Join({Greeting(), Reply("STLS", "+OK go ahead"), Send({"+OK more\r\n"})}),
       "The secure handshake with the server failed."},
      {"no TLS after +OK", Join({Greeting(), Reply("STLS", "+OK"), Silent(300ms), Send({"hello"})}),
       "The secure handshake with the server failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ASSERT_NE(server.port(), 0) << server.error();
    const Outcome run = Fetch(server.port(), "tls starttls\n");
    const Transcript t = server.Finish(10s);
    // After STLS only handshake bytes may follow, never a command.
    ASSERT_FALSE(t.commands.empty());
    // STLS must be the very first command, since anything sent earlier would travel unencrypted.
    EXPECT_EQ(t.commands.front(), "STLS");
    // Handshake bytes can be recorded as lines here, so the loop looks for credentials instead of
    // comparing the whole list.
    for (const auto& line : t.commands) {
      EXPECT_FALSE(line.starts_with("USER") || line.starts_with("PASS")) << line;
      EXPECT_EQ(line.find("secret"), std::string::npos);
    }
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_NE(run.process.out.find(kSecureFailure), std::string::npos) << run.process.out;
    EXPECT_NE(run.process.out.find(c.reason), std::string::npos) << run.process.out;
    EXPECT_EQ((run.process.out + run.process.err).find("secret"), std::string::npos);
  }
}

// The refusal stands where a connection failure's texts stand, in the session's colours.
TEST(TlsScripted, RefusedStlsShowsItsTextBelowTheConnectLine) {
  ScriptedServer server(Join({Greeting(), Reply("STLS", "-ERR not here")}));
  ASSERT_NE(server.port(), 0) << server.error();
  TempDir dir;
  ASSERT_TRUE(WriteConfig(dir.path(), {.port = server.port(),
                                       .logon = "u",
                                       .password = "p",
                                       .thefile = "m",
                                       .more = "tls starttls\n"}));
  const PtyRun run = RunInPty(NIMBEL_BINARY, {}, {.working_directory = dir.path().string()});
  if (!run.started) GTEST_SKIP() << "no pseudo-terminal: " << run.error;
  // The exact list also shows that nothing follows the refusal, not even QUIT.
  EXPECT_EQ(server.Finish(10s).commands, std::vector<std::string>{"STLS"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.screen.RowText(10).substr(49, 10), "Connected!");
  EXPECT_EQ(run.screen.RowText(11).substr(0, 25), kSecureFailure);
  EXPECT_EQ(run.screen.RowText(12).substr(0, 39), "The server refused to start TLS (STLS).");
  // Column 1 lies in "Can" and column 5 in "NOT", after the four characters of "Can ", so the two
  // colours tell the stressed word from the rest. The reason on the next row has a third colour.
  EXPECT_EQ(run.screen.cell(1, 11).fg, 15);
  EXPECT_EQ(run.screen.cell(5, 11).fg, 12);
  EXPECT_EQ(run.screen.cell(1, 12).fg, 7);
}

}  // namespace
}  // namespace nimbel::test
