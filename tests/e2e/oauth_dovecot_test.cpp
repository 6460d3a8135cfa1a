// AUTH against the private Dovecot: PLAIN on its passwd-file, XOAUTH2 and OAUTHBEARER with
// tokens checked by an introspection endpoint of ours. Each login fetches what USER/PASS does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/fetch_run.h"
#include "support/introspection_server.h"

namespace nimbel::test {
namespace {

const std::string kToken = "ya29.good-token_0123456789";
// This comes to 3,077 characters: "ya29." and 3,072 times L. The shell command in Fetch prints the
// same text, so prefix, letter and count have to change in both places together.
const std::string kLongToken = "ya29." + std::string(3072, 'L');

const char* const kMessages[] = {"From: a@example.net\r\nSubject: one\r\n\r\nfirst\r\n.dot\r\n",
                                 "Subject: two\r\n\r\nsecond\r\n"};

class OauthDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The endpoint has to exist before Dovecot starts, because its URL goes into Dovecot's
    // options. It accepts exactly the two good tokens listed here.
    introspection_ = std::make_unique<IntrospectionServer>(
        std::vector<std::string>{kToken, kLongToken}, "nimbel");
    // GTEST_SKIP in SetUp returns from it and the test body does not run, so a test can rely on
    // both servers being up.
    if (introspection_->port() == 0) GTEST_SKIP() << "no introspection endpoint";
    DovecotOptions options;
    options.oauth2_url = introspection_->url();
    const std::string why = server_.Start(options);
    if (!why.empty()) GTEST_SKIP() << "no private Dovecot with OAuth2 here: " << why;
    for (const char* m : kMessages) ASSERT_TRUE(server_.AddMessage(m));
  }
  // A token longer than a nimbel.cfg line holds comes from the password command.
  FetchRun Fetch(const std::string& password, const std::string& auth) {
    // With an empty `auth` no auth line is written, and the run logs in by USER and PASS.
    std::string more = auth.empty() ? "" : "auth " + auth + "\n";
    const bool long_token = password == kLongToken;
    if (long_token)
      more += "passwordcommand printf 'ya29.%s\\n' \"$(head -c 3072 /dev/zero | tr '\\0' L)\"\n";
    return RunFetch({.port = server_.port(),
                     .logon = "nimbel",
                     .password = long_token ? "" : password,
                     .more = more});
  }
  std::unique_ptr<IntrospectionServer> introspection_;
  Dovecot server_;
};

TEST_F(OauthDovecot, EachMechanismFetchesWhatUserAndPassFetch) {
  // The USER/PASS run is the yardstick: the mailbox of each later login is compared with this one.
  // Each run must find both messages again, so Fetch does not set deleteafter.
  const FetchRun plain = Fetch("secret", "");
  ASSERT_EQ(plain.process.out.find("2 New messages!") != std::string::npos, true)
      << plain.process.out << server_.Log();
  struct Case {
    const char* auth;
    std::string password;
  };
  for (const Case& c :
       {Case{"plain", "secret"}, Case{"xoauth2", kToken}, Case{"oauthbearer", kToken},
        Case{"xoauth2", kLongToken}, Case{"oauthbearer", kLongToken}}) {
    SCOPED_TRACE(std::string(c.auth) + " with a token of " + std::to_string(c.password.size()));
    const FetchRun run = Fetch(c.password, c.auth);
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_TRUE(run.fetched) << run.process.out << server_.Log();
    EXPECT_EQ(run.mailbox, plain.mailbox);
  }
  // Four of the five cases carry a token, and each of those must have been put to the endpoint.
  // More requests than that are allowed.
  EXPECT_GE(introspection_->requests(), 4);
}

TEST_F(OauthDovecot, ABadTokenIsRefusedWithTheServersWords) {
  for (const char* auth : {"xoauth2", "oauthbearer"}) {
    SCOPED_TRACE(auth);
    const FetchRun run = Fetch("ya29.expired-token", auth);
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_FALSE(run.fetched);
    EXPECT_NE(run.process.out.find("BAD login."), std::string::npos) << run.process.out;
    EXPECT_NE(run.process.out.find("The server said: "), std::string::npos) << run.process.out;
    // The refusal shown to the user must not contain the token, since it is a credential.
    EXPECT_EQ(run.process.out.find("expired-token"), std::string::npos);
  }
  // The count shows that two refused logins removed nothing from the server.
  EXPECT_EQ(server_.CountMessages(), 2U);
}

}  // namespace
}  // namespace nimbel::test
