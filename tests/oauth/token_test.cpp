// The token file and the token of every run: reuse, refresh, rotation, and what ends a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "oauth/oauth.h"
#include "oauth/secrets.h"
#include "support/sockets.h"
#include "support/temp_dir.h"
#include "support/token_server.h"

namespace nimbel::oauth {
namespace {

using test::ErrorJson;
using test::ScriptedReply;
using test::TokenJson;
using test::TokenServer;
using test_secrets::ExpectNoSecret;

// Follows a token from the file through ObtainAccessToken to a scripted endpoint and back into the
// file. Fixture supplies a file in its own directory, Store writes a token with a chosen time
// left, and Stored reads back what a run left there. Client and logon must be the same in writing
// and reading, because the file records what it was issued for. Further tests cover files that are
// refused, writes that are interrupted, and Authorize, which makes the file in the first place.
Client ClientAt(const std::string& token_url) {
  Client c;
  c.provider = "custom";
  c.client_id = "nimbel-test";
  c.token_url = token_url;
  c.device_url = token_url;
  c.scope = "pop offline_access";
  return c;
}

struct Fixture {
  test::TempDir dir;
  // Built from dir, so dir has to be declared before it.
  std::string file = (dir / "nimbel.tok").string();

  // The time left is in seconds from now; zero or less stores a token that has already run out.
  // The access token is AT-secret-1 each time, so a test can tell a reused token from a refreshed
  // one.
  void Store(const Client& c, std::int64_t left, const std::string& refresh = "RT-secret-1") {
    ASSERT_EQ(
        WriteTokenFile(file, IssuedForOf(c, "sysop"), {"AT-secret-1", NowSeconds() + left, refresh})
            .kind,
        Failure::kNone);
  }
  // A failed read is reported but does not end the test; the caller then gets the tokens as they
  // are.
  Tokens Stored(const Client& c) {
    Tokens t;
    EXPECT_EQ(ReadTokenFile(file, IssuedForOf(c, "sysop"), t).kind, Failure::kNone);
    return t;
  }
};

TEST(ObtainAccessToken, ReusesATokenWithTimeLeftAndRefreshesOneWithout) {
  TokenServer server({{200, TokenJson("AT-secret-2", 3600, "RT-secret-2")}});
  const Client c = ClientAt(server.url("token"));
  Fixture f;
  f.Store(c, 3600);
  AccessToken got = ObtainAccessToken(c, "sysop", f.file);
  EXPECT_EQ(got.token, "AT-secret-1");
  EXPECT_FALSE(got.refreshed);
  // An endpoint that was asked would show here: with an hour left the file alone has to be enough.
  EXPECT_TRUE(server.requests().empty());
  f.Store(c, 59);  // less than the minute the login needs
  got = ObtainAccessToken(c, "sysop", f.file);
  ASSERT_EQ(got.error.kind, Failure::kNone) << got.error.message;
  EXPECT_EQ(got.token, "AT-secret-2");
  EXPECT_TRUE(got.refreshed);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].at("grant_type"), "refresh_token");
  EXPECT_EQ(server.requests()[0].at("refresh_token"), "RT-secret-1");
  // The rotated refresh token is in the file before the token is used.
  const Tokens stored = f.Stored(c);
  EXPECT_EQ(stored.refresh_token, "RT-secret-2");
  EXPECT_EQ(stored.access_token, "AT-secret-2");
  // The reply grants 3600 s; the 100 s below that leave room for a slow run.
  EXPECT_GT(stored.expires_at, NowSeconds() + 3500);
  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new content is written under this name first, and none of it may stay behind.
  EXPECT_FALSE(std::filesystem::exists(f.file + ".new"));
}

TEST(ObtainAccessToken, KeepsTheRefreshTokenTheServerDidNotRotate) {
  TokenServer server({{200, TokenJson("AT-secret-2", 3600)}});
  const Client c = ClientAt(server.url("token"));
  Fixture f;
  // Run out ten seconds ago, so a refresh is due. The reply carries no refresh token, and the one
  // in the file has to outlast the rewrite.
  f.Store(c, -10);
  ASSERT_EQ(ObtainAccessToken(c, "sysop", f.file).token, "AT-secret-2");
  EXPECT_EQ(f.Stored(c).refresh_token, "RT-secret-1");
}

TEST(ObtainAccessToken, EndsBeforeConnectingWithTheFailureAndLeavesTheFile) {
  const struct {
    const char* name;
    ScriptedReply reply;
    Failure kind;
  } kCases[] = {
      {"revoked", {400, ErrorJson("invalid_grant")}, Failure::kInvalidGrant},
      {"html", {200, "<html><body>Sign in</body></html>"}, Failure::kNonsense},
      {"error page", {503, "Service Unavailable"}, Failure::kNonsense},
      {"other error", {401, ErrorJson("invalid_client")}, Failure::kRefused},
  };
  for (const auto& c : kCases) {
    TokenServer server({c.reply});
    const Client client = ClientAt(server.url("token"));
    Fixture f;
    f.Store(client, 0);
    // The bytes are compared, not the parsed tokens, so even a rewrite with equal tokens but
    // another layout would show.
    const std::string before = test::ReadFile(f.file);
    const AccessToken got = ObtainAccessToken(client, "sysop", f.file);
    EXPECT_EQ(got.error.kind, c.kind) << c.name << ": " << got.error.message;
    EXPECT_TRUE(got.token.empty()) << c.name;
    EXPECT_EQ(test::ReadFile(f.file), before) << c.name;
    // Only a revoked grant calls for signing in again; the other failures leave a refresh token
    // that may still work later.
    EXPECT_EQ(NeedsAuthorizing(got.error), c.kind == Failure::kInvalidGrant) << c.name;
    ExpectNoSecret(FailureLines(got.error, "nimbel authorize"));
  }
}

TEST(ObtainAccessToken, AnEndpointThatIsDownIsItsOwnFailure) {
  std::string url;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of this block, so
    // the address is well formed but nobody answers there.
    const test::Fd gone = test::ListenLoopback(0);
    url = "http://127.0.0.1:" + std::to_string(test::LocalPort(gone.get())) + "/token";
  }
  const Client c = ClientAt(url);
  Fixture f;
  f.Store(c, 0);
  const AccessToken got = ObtainAccessToken(c, "sysop", f.file);
  EXPECT_EQ(got.error.kind, Failure::kUnreachable) << got.error.message;
  EXPECT_NE(got.error.message.find(url), std::string::npos);
}

TEST(ReadTokenFile, RefusesAFileOfAnotherAccountAMissingOneAndABrokenOne) {
  const Client c = ClientAt("https://a.example/token");
  Fixture f;
  f.Store(c, 3600);
  Tokens t;
  IssuedFor other = IssuedForOf(c, "sysop");
  // Goes through the fields by member pointer and changes one at a time in a fresh copy, so each
  // must be enough by itself to have the file refused.
  for (std::string IssuedFor::*field :
       {&IssuedFor::client_id, &IssuedFor::tenant, &IssuedFor::scope, &IssuedFor::logon}) {
    IssuedFor changed = other;
    changed.*field += "x";
    const Error e = ReadTokenFile(f.file, changed, t);
    EXPECT_EQ(e.kind, Failure::kOtherAccount) << e.message;
    EXPECT_TRUE(NeedsAuthorizing(e));
  }
  // A missing file asks for authorizing, while the broken one below is an error of the file
  // itself.
  EXPECT_EQ(ReadTokenFile(f.file + "x", other, t).kind, Failure::kNotAuthorized);
  ASSERT_TRUE(test::WriteFile(f.file, "{\"version\":1,"));  // what a torn write would leave
  EXPECT_EQ(ReadTokenFile(f.file, other, t).kind, Failure::kTokenFile);
  // A named pipe without a writer would hold a stream's open forever: refused at once.
  ASSERT_EQ(::mkfifo((f.file + "p").c_str(), 0600), 0);
  const Error fifo = ReadTokenFile(f.file + "p", other, t);
  EXPECT_EQ(fifo.kind, Failure::kTokenFile);
  EXPECT_NE(fifo.message.find("a named pipe"), std::string::npos) << fifo.message;
}

// A link planted at the .new name is replaced, never written through.
TEST(WriteTokenFile, NeverFollowsALinkAtTheNewName) {
  const Client c = ClientAt("https://a.example/token");
  Fixture f;
  const std::string victim = (f.dir / "victim").string();
  ASSERT_TRUE(test::WriteFile(victim, "keep"));
  ASSERT_EQ(::symlink(victim.c_str(), (f.file + ".new").c_str()), 0);
  f.Store(c, 3600);
  // Writing through the link would have put the token into this file.
  EXPECT_EQ(test::ReadFile(victim), "keep");
  EXPECT_EQ(f.Stored(c).access_token, "AT-secret-1");
  // Renaming a link left at the .new name would have made the token file itself a link.
  EXPECT_FALSE(std::filesystem::is_symlink(f.file));
}

// A run killed at any moment of a write leaves the old file or the new one, never a torn one.
TEST(WriteTokenFile, AKillDuringAWriteLeavesTheOldFileOrTheNew) {
  const Client c = ClientAt("https://a.example/token");
  Fixture f;
  f.Store(c, 3600);
  const std::string big(8000, 'r');  // more than one write's worth
  // The kill comes after 0 to 1800 microseconds, in steps of 300, so that it meets the writer at
  // different points.
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child loops until it is killed and so does not return into the test framework. It
    // alternates a long and a short token, which makes a mixture of the two files show up.
    if (pid == 0) {
      for (;;) {
        static_cast<void>(WriteTokenFile(f.file, IssuedForOf(c, "sysop"), {"AT-secret-2", 1, big}));
        static_cast<void>(
            WriteTokenFile(f.file, IssuedForOf(c, "sysop"), {"AT-secret-1", 1, "RT-secret-1"}));
      }
    }
    ::usleep(static_cast<useconds_t>(300 * (round % 7)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped it writes no more, so the read below meets a file at rest.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Stored also expects the file to parse, so one cut short fails here before the tokens are
    // compared.
    const Tokens t = f.Stored(c);
    EXPECT_TRUE(t.refresh_token == big || t.refresh_token == "RT-secret-1") << "round " << round;
  }
}

TEST(Authorize, StoresTheGrantAndSaysWhere) {
  TokenServer server(
      {{200, R"({"device_code":"DC-secret","user_code":"U-1","verification_uri":"https://v/",)"
             R"("expires_in":60,"interval":1})"},
       {200, TokenJson("AT-secret-1", 3600, "RT-secret-1")}});
  Client c = ClientAt(server.url("token"));
  // ClientAt uses one address for both endpoints; here the device request gets its own.
  c.device_url = server.url("device");
  Fixture f;
  std::vector<std::string> lines;
  FlowOptions options;
  options.output = [&](std::string_view line) { lines.emplace_back(line); };
  // Does nothing, so the interval of one second passes at once.
  options.sleep = [](std::chrono::milliseconds) {};
  ASSERT_EQ(Authorize(c, "sysop", f.file, options).kind, Failure::kNone);
  EXPECT_EQ(lines.back(), "Authorized: the token is stored in " + f.file + ".");
  // Reads the stored file again. With an hour left no refresh is due, so the token must be the one
  // just granted.
  EXPECT_EQ(ObtainAccessToken(c, "sysop", f.file).token, "AT-secret-1");
  ExpectNoSecret(lines);
  const std::string text = test::ReadFile(f.file);
  EXPECT_NE(text.find("nimbel-test"), std::string::npos);  // what it was issued for
}

}  // namespace
}  // namespace nimbel::oauth
