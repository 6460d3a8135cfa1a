// The built program's own OAuth2: `nimbel authorize` (device code and loopback flows) against
// the scripted token endpoint over TLS, then fetches from the private Dovecot whose OAuth2 check
// takes the tokens that endpoint issued; refreshes, reuse, a revoked grant, an endpoint that
// fails, and no token, code or secret on the screen, on standard error or in the log.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "support/config_file.h"
#include "support/dovecot.h"
#include "support/introspection_server.h"
#include "support/process.h"
#include "support/sockets.h"
#include "support/temp_dir.h"
#include "support/token_server.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kSecrets[] = {"AT-secret-1", "AT-secret-2", "RT-secret-1", "RT-secret-2",
                                "DC-secret",   "CODE-secret", "CS-secret"};
const char* const kMessages[] = {"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\nsecond\r\n"};

std::string DeviceJson() {
  return R"({"device_code":"DC-secret","user_code":"WDJB-MJHT",)"
         R"("verification_uri":"https://example.com/device","expires_in":600,"interval":1})";
}

class OauthProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    introspection_ = std::make_unique<IntrospectionServer>(
        std::vector<std::string>{"AT-secret-1", "AT-secret-2"}, "nimbel");
    if (introspection_->port() == 0) GTEST_SKIP() << "no introspection endpoint";
    DovecotOptions options;
    options.oauth2_url = introspection_->url();
    const std::string why = dovecot_.Start(options);
    if (!why.empty()) GTEST_SKIP() << "no private Dovecot with OAuth2 here: " << why;
    for (const char* m : kMessages) ASSERT_TRUE(dovecot_.AddMessage(m));
  }

  // nimbel.cfg for the endpoint: the device flow when `device`, else the loopback flow.
  void Configure(const TokenServer& endpoint, bool device) {
    std::string more =
        "oauth custom\noauthclientid nimbel-test\noauthclientsecret CS-secret\n"
        "oauthtokenurl " +
        endpoint.url("token") +
        "\noauthscope pop offline_access\n"
        "oauthcafile " +
        endpoint.cafile() + "\nexitcodes yes\nlogfile run.log\n";
    more += device ? "oauthdeviceurl " + endpoint.url("device") + "\n"
                   : "oauthauthurl https://auth.invalid/authorize\n";
    ASSERT_TRUE(WriteConfig(dir_.path(), {.port = dovecot_.port(), .password = "", .more = more}));
  }

  ProcessResult Run(const std::vector<std::string>& args = {}) {
    fs::remove(dir_ / "mail.txt");
    ProcessResult r = RunProcess(NIMBEL_BINARY, args, {.directory = dir_.path(), .deadline = 60s});
    outputs_ += r.out + r.err;
    return r;
  }

  bool Fetched() const { return ReadFile(dir_ / "mail.txt").find("second") != std::string::npos; }

  void ExpectNoSecret() {
    const std::string all = outputs_ + ReadFile(dir_ / "run.log");
    for (const char* secret : kSecrets) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
    }
  }

  std::unique_ptr<IntrospectionServer> introspection_;
  Dovecot dovecot_;
  TempDir dir_;
  std::string outputs_;
};

// The whole life of a grant: authorized once by the device flow, refreshed on the run that
// needs it (the rotated refresh token saved), reused while valid, refreshed again later.
TEST_F(OauthProgram, DeviceFlowThenARefreshOnEveryRunThatNeedsOne) {
  TokenServer endpoint({{200, DeviceJson()},
                        {400, ErrorJson("authorization_pending")},
                        {200, TokenJson("AT-secret-1", 30, "RT-secret-1")},
                        {200, TokenJson("AT-secret-2", 3600, "RT-secret-2")}},
                       TokenServer::Transport::kTls);
  ASSERT_NE(endpoint.port(), 0);
  Configure(endpoint, true);
  const ProcessResult authorized = Run({"authorize"});
  EXPECT_EQ(authorized.exit_code, 0) << authorized.out;
  EXPECT_EQ(authorized.out,
            "To authorize Nimbel, open this address in a browser:\r\n"
            "  https://example.com/device\r\n"
            "and enter the code  WDJB-MJHT\r\n"
            "Waiting for the sign-in; the code is good for 10 minutes...\r\n"
            "Authorized: the token is stored in nimbel.tok.\r\n");
  EXPECT_EQ(fs::status(dir_ / "nimbel.tok").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_ / "nimbel.tok.new"));
  EXPECT_FALSE(Fetched()) << "authorize fetches nothing";
  // AT-secret-1 has less than a minute left: refreshed before connecting.
  ProcessResult run = Run();
  EXPECT_EQ(run.exit_code, 0) << run.out << dovecot_.Log();
  EXPECT_TRUE(Fetched()) << run.out;
  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].at("grant_type"), "refresh_token");
  EXPECT_EQ(requests[3].at("refresh_token"), "RT-secret-1");
  EXPECT_NE(ReadFile(dir_ / "nimbel.tok").find("RT-secret-2"), std::string::npos);
  // AT-secret-2 is good for an hour: no request at all.
  run = Run();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(Fetched());
  EXPECT_EQ(endpoint.requests().size(), 4u);
  const std::string log = ReadFile(dir_ / "run.log");
  EXPECT_NE(log.find("authorize device code"), std::string::npos) << log;
  EXPECT_NE(log.find("authorized: the token is stored in nimbel.tok"), std::string::npos);
  EXPECT_NE(log.find("token refreshed, nimbel.tok replaced"), std::string::npos);
  EXPECT_NE(log.find("token from nimbel.tok"), std::string::npos);
  EXPECT_EQ(dovecot_.CountMessages(), 2u);
  ExpectNoSecret();
}

// Every failure of the refresh ends the run before connecting, with its lines and exit code.
TEST_F(OauthProgram, AFailedRefreshStopsBeforeTheServer) {
  const struct {
    const char* name;
    ScriptedReply refresh;
    bool down;
    std::vector<std::string> lines;
    int exit_code;
  } kCases[] = {
      {"revoked",
       {400, ErrorJson("invalid_grant")},
       false,
       {"Oops!  The authorization was revoked or has expired.",
        "Please authorize again; type:  nimbel authorize"},
       19},
      {"html",
       {200, "<html>maintenance</html>"},
       false,
       {"Oops!  The token endpoint answered with HTTP status 200 and no token."},
       14},
      {"down", {}, true, {"Oops!  The token endpoint "}, 14},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto endpoint = std::make_unique<TokenServer>(
        std::vector<ScriptedReply>{
            {200, DeviceJson()}, {200, TokenJson("AT-secret-1", 30, "RT-secret-1")}, c.refresh},
        TokenServer::Transport::kTls);
    Configure(*endpoint, true);
    ASSERT_EQ(Run({"authorize"}).exit_code, 0);
    const std::string before = ReadFile(dir_ / "nimbel.tok");
    if (c.down) endpoint.reset();
    const ProcessResult run = Run();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    for (const std::string& line : c.lines)
      EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    EXPECT_FALSE(Fetched());
    EXPECT_EQ(ReadFile(dir_ / "nimbel.tok"), before) << "a failed refresh keeps the grant";
    const std::string log = ReadFile(dir_ / "run.log");
    EXPECT_NE(log.find("failure oauth: "), std::string::npos) << log;
    EXPECT_EQ(log.find("connected"), std::string::npos) << log;
    EXPECT_NE(log.find("exit " + std::to_string(c.exit_code)), std::string::npos) << log;
  }
  EXPECT_EQ(dovecot_.CountMessages(), 2u);
  ExpectNoSecret();
}

// The browser's part of the loopback flow: the address read off the running program's screen,
// the redirect sent to its listener, then a fetch with the token it got.
TEST_F(OauthProgram, LoopbackFlowFromTheScreenToAFetch) {
  TokenServer endpoint({{200, TokenJson("AT-secret-1", 3600, "RT-secret-1")}},
                       TokenServer::Transport::kTls);
  Configure(endpoint, false);
  ChildProcess child = StartProcess(NIMBEL_BINARY, {"authorize"}, {.directory = dir_.path()});
  std::string address;
  for (int i = 0; i < 4 && address.empty(); ++i) {
    const std::string line = ReadOutputLine(child, 10s);
    if (line.starts_with("https://auth.invalid/")) address = line.substr(0, line.find('\r'));
  }
  ASSERT_FALSE(address.empty()) << "no address on the screen";
  const auto fields = http::QueryOf(address).value_or(std::vector<http::Field>{});
  const std::string state = http::ValueOf(fields, "state").value_or("");
  const std::string redirect = http::ValueOf(fields, "redirect_uri").value_or("");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(17)));
  const test::Fd browser = ConnectLoopback(port);
  ASSERT_TRUE(browser.valid());
  ASSERT_TRUE(SendWithin(
      browser.get(), "GET /?code=CODE-secret&state=" + state + " HTTP/1.1\r\n\r\n", 3000ms, -1));
  const ProcessResult authorized = WaitProcess(child);
  outputs_ += authorized.out + authorized.err;
  EXPECT_EQ(authorized.exit_code, 0) << authorized.out;
  EXPECT_NE(authorized.out.find("Authorized: the token is stored in nimbel.tok."),
            std::string::npos);
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("code"), "CODE-secret");
  EXPECT_EQ(requests[0].at("redirect_uri"), redirect);
  const ProcessResult run = Run();
  EXPECT_EQ(run.exit_code, 0) << run.out << dovecot_.Log();
  EXPECT_TRUE(Fetched());
  ExpectNoSecret();
}

// Without oauth the argument has nothing to do: one line, no network, no token file.
TEST_F(OauthProgram, AuthorizeWithoutOauthStops) {
  ASSERT_TRUE(WriteConfig(dir_.path(), {.port = dovecot_.port()}));
  const ProcessResult run = Run({"authorize"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            "Oops!  \"oauth\" was not defined, nothing to authorize, please check "
            "NIMBEL.CFG!\a\a\r\n");
  EXPECT_FALSE(fs::exists(dir_ / "nimbel.tok"));
}

}  // namespace
}  // namespace nimbel::test
