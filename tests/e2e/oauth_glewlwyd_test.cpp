// The built program's device flow against a real OAuth2 provider: Debian's Glewlwyd issues the
// tokens over HTTPS (a private CA), the test plays the user in the browser, and the private
// Dovecot checks every token at Glewlwyd's introspection endpoint before it lets the program fetch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/config_file.h"
#include "support/dovecot.h"
#include "support/glewlwyd.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short enough that every run needs a refresh, and that a wait outlives one.
constexpr int kAccessSeconds = 5;

class OauthGlewlwyd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string no_provider = glewlwyd_.Start({.access_seconds = kAccessSeconds});
    if (!no_provider.empty()) GTEST_SKIP() << "no private Glewlwyd here: " << no_provider;
    DovecotOptions options;
    options.oauth2_url = glewlwyd_.introspection_url();
    const std::string why = dovecot_.Start(options);
    if (!why.empty()) GTEST_SKIP() << "no private Dovecot with OAuth2 here: " << why;
    ASSERT_TRUE(dovecot_.AddMessage("Subject: one\r\n\r\nfirst\r\n"));
    const std::string more = "oauth custom\noauthclientid nimbel-device\noauthdeviceurl " +
                             glewlwyd_.url("device_authorization/") + "\noauthtokenurl " +
                             glewlwyd_.url("token/") + "\noauthscope pop\noauthcafile " +
                             glewlwyd_.cafile() + "\nexitcodes yes\nlogfile run.log\n";
    ASSERT_TRUE(WriteConfig(dir_.path(), {.port = dovecot_.port(), .password = "", .more = more}));
  }

  // `nimbel authorize`, with the user code read off its screen and approved in Glewlwyd.
  ProcessResult Authorize() {
    ChildProcess child = StartProcess(NIMBEL_BINARY, {"authorize"}, {.directory = dir_.path()});
    std::string code;
    for (int i = 0; i < 4 && code.empty(); ++i) {
      const std::string line = ReadOutputLine(child, 20s);
      if (line.starts_with("and enter the code  ")) code = line.substr(20, line.find('\r') - 20);
    }
    approved_ = code.empty() ? "no user code on the screen" : glewlwyd_.Approve(code);
    ProcessResult r = WaitProcess(child);
    outputs_ += r.out + r.err;
    return r;
  }

  ProcessResult Run() {
    fs::remove(dir_ / "mail.txt");
    ProcessResult r = RunProcess(NIMBEL_BINARY, {}, {.directory = dir_.path(), .deadline = 60s});
    outputs_ += r.out + r.err;
    return r;
  }

  bool Fetched() const { return ReadFile(dir_ / "mail.txt").find("first") != std::string::npos; }

  Glewlwyd glewlwyd_;
  Dovecot dovecot_;
  TempDir dir_;
  std::string approved_;
  std::string outputs_;  // everything the program wrote to the screen and standard error
};

// From a five-line configuration: authorized once, a fetch with the token Glewlwyd issued, and
// after that token expired the next run refreshes by itself (the rotated refresh token kept).
TEST_F(OauthGlewlwyd, DeviceFlowThenFetchesAndRefreshesAfterExpiry) {
  const ProcessResult authorized = Authorize();
  ASSERT_EQ(approved_, "") << authorized.out << glewlwyd_.Log();
  ASSERT_EQ(authorized.exit_code, 0) << authorized.out << authorized.err << glewlwyd_.Log();
  EXPECT_NE(authorized.out.find("Authorized: the token is stored in nimbel.tok."),
            std::string::npos)
      << authorized.out;
  const std::string granted = ReadFile(dir_ / "nimbel.tok");
  ProcessResult run = Run();
  EXPECT_EQ(run.exit_code, 0) << run.out << dovecot_.Log() << glewlwyd_.Log();
  EXPECT_TRUE(Fetched()) << run.out;
  const std::string first = ReadFile(dir_ / "nimbel.tok");
  EXPECT_NE(first, granted) << "a token with seconds left is refreshed before connecting";
  std::this_thread::sleep_for(std::chrono::seconds(kAccessSeconds + 1));
  run = Run();
  EXPECT_EQ(run.exit_code, 0) << run.out << dovecot_.Log() << glewlwyd_.Log();
  EXPECT_TRUE(Fetched()) << run.out;
  EXPECT_NE(ReadFile(dir_ / "nimbel.tok"), first) << "the expired token was refreshed";
  const std::string log = ReadFile(dir_ / "run.log");
  EXPECT_NE(log.find("authorized: the token is stored in nimbel.tok"), std::string::npos) << log;
  EXPECT_NE(log.find("token refreshed, nimbel.tok replaced"), std::string::npos) << log;
  EXPECT_EQ(dovecot_.CountMessages(), 1u);
  // Glewlwyd's access tokens are JWTs, whose text always begins so.
  EXPECT_EQ((outputs_ + log).find("eyJ"), std::string::npos) << outputs_ << log;
}

}  // namespace
}  // namespace nimbel::test
