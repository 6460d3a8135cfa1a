// The HTTP form POST against the scripted endpoint over real loopback sockets, and the URL rules.
#include "http/http.h"

#include <gtest/gtest.h>

#include "support/sockets.h"
#include "support/token_server.h"

namespace nimbel::http {
namespace {

using std::chrono::milliseconds;
using test::ScriptedReply;
using test::TokenServer;

TEST(IsAllowedUrl, HttpsAnywhereHttpOnlyToLoopback) {
  const struct {
    const char* url;
    bool allowed;
  } kCases[] = {
      {"https://login.example.com/token", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://127.3.4.5/", true},
      {"http://[::1]:99/x", true},
      {"http://localhost/x", true},
      {"http://example.com/token", false},
      {"http://127.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsAllowedUrl(c.url), c.allowed) << c.url;
}

TEST(EncodeForm, QueryOfReadsBackWhatItWrote) {
  // The fields hold the bytes a form gives a meaning to. Unescaped, the name "a&b" would split
  // into two fields, and the '+' in the last value would come back as a blank.
  const std::vector<Field> fields = {
      {"scope", "https://mail.example/ offline_access"}, {"a&b", "c=d"}, {"utf", "\xc3\xa9+%"}};
  const std::string form = EncodeForm(fields);
  EXPECT_EQ(form.find(' '), std::string::npos);
  EXPECT_EQ(QueryOf(form), fields);
  EXPECT_EQ(QueryOf("http://127.0.0.1:5/?" + form), fields);
  EXPECT_EQ(QueryOf("/cb?" + form), fields);
  // A form's '+' is a space; a field without '=' is empty.
  EXPECT_EQ(QueryOf("a=x+y&flag"), (std::vector<Field>{{"a", "x y"}, {"flag", ""}}));
  EXPECT_EQ(ValueOf(fields, "a&b"), "c=d");
  EXPECT_EQ(ValueOf(fields, "missing"), std::nullopt);
}

// The blank and the slash in "r t/1" make the token depend on the encoding. The limit is set when
// the request is built, so a request posted several times shares one deadline.
PostRequest To(const TokenServer& server, milliseconds limit = milliseconds(5000)) {
  return {server.url("token"),
          {{"grant_type", "refresh_token"}, {"refresh_token", "r t/1"}},
          {},
          sys::Deadline::After(limit)};
}

TEST(PostForm, SendsTheFormAndReturnsAnyStatusWithItsBody) {
  // The replies are used in order: the first post gets the 200, the second the 400.
  TokenServer server({{200, R"({"ok":1})"}, {400, R"({"error":"invalid_grant"})"}});
  ASSERT_NE(server.port(), 0);
  const PostResult ok = PostForm(To(server));
  EXPECT_EQ(ok.outcome, PostOutcome::kAnswered);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":1})");
  const PostResult refused = PostForm(To(server));
  // A 400 is still kAnswered: the outcome tells whether a reply came, and the caller must look at
  // the status.
  EXPECT_EQ(refused.outcome, PostOutcome::kAnswered);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"invalid_grant"})");
  // This has to be an ASSERT, as the next line indexes the first request.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].at("refresh_token"), "r t/1");
}

TEST(PostForm, FailuresAreOutcomesWithinTheDeadline) {
  TokenServer silent(std::vector<ScriptedReply>{{.silent = true}});
  TokenServer huge({{200, std::string(kBodyLimit + 10, 'x')}});
  // The bound lies between the 700 ms asked for and To's default of 5000 ms, so a post that
  // ignored its own limit would fail here.
  const test::Millis kGrace{3000};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostForm(To(silent, milliseconds(700))).outcome, PostOutcome::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGrace);
  EXPECT_EQ(PostForm(To(huge)).outcome, PostOutcome::kTooLarge);
  PostRequest closed = To(huge);
  {
    // The system picks the port, which is read while the socket is open; the brace below closes it
    // before the post.
    const test::Fd gone = test::ListenLoopback(0);  // a port nobody listens on once it is closed
    closed.url = "http://127.0.0.1:" + std::to_string(test::LocalPort(gone.get())) + "/token";
  }
  EXPECT_EQ(PostForm(closed).outcome, PostOutcome::kUnreachable);
  closed.url = "http://example.com/token";
  EXPECT_EQ(PostForm(closed).outcome, PostOutcome::kRefusedUrl);
}

// The certificate is checked, and the cafile replaces the system's store.
TEST(PostForm, TrustsTheCafileInsteadOfTheSystemStore) {
  // One reply is enough for three posts, since the first and last fail on the certificate before
  // any reply is used.
  TokenServer server({{200, R"({"ok":1})"}}, TokenServer::Transport::kTls);
  ASSERT_NE(server.port(), 0);
  PostRequest request = To(server);
  EXPECT_EQ(PostForm(request).outcome, PostOutcome::kCertificate);
  request.cafile = server.cafile();
  const PostResult trusted = PostForm(request);
  EXPECT_EQ(trusted.outcome, PostOutcome::kAnswered) << trusted.error;
  EXPECT_EQ(trusted.body, R"({"ok":1})");
  request.cafile = server.cafile() + ".absent";
  EXPECT_EQ(PostForm(request).outcome, PostOutcome::kCertificate);
}

}  // namespace
}  // namespace nimbel::http
