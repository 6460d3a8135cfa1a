// The AUTH initial responses, base64, the command-length rule, and the server's words as shown.
#include "retrieval/sasl.h"

#include <gtest/gtest.h>

#include <string>

#include "present/server_words.h"

namespace nimbel::retrieval {
namespace {

using namespace present;

TEST(Sasl, Base64MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {std::string("\0\xff\x01", 3), "AP8B"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out) << in;
}

TEST(Sasl, InitialResponsesAreExact) {
  const SaslLogin login{"user@example.com", "tok", "pop.example.com", 995};
  EXPECT_EQ(InitialResponse(AuthMethod::kPlain, login), std::string("\0user@example.com\0tok", 21));
  EXPECT_EQ(InitialResponse(AuthMethod::kXoauth2, login),
            "user=user@example.com\x01"
            "auth=Bearer tok\x01\x01");
  EXPECT_EQ(InitialResponse(AuthMethod::kOauthBearer, login),
            "n,a=user@example.com,\x01host=pop.example.com\x01port=995\x01"
            "auth=Bearer tok\x01\x01");
  // RFC 5801: "," and "=" in the logon are escaped in the GS2 header, nowhere else.
  EXPECT_EQ(InitialResponse(AuthMethod::kOauthBearer, {"a,b=c", "t=,", "h", 1}),
            "n,a=a=2Cb=3Dc,\x01host=h\x01port=1\x01"
            "auth=Bearer t=,\x01\x01");
  // The example of the XOAUTH2 documentation, byte for byte.
  EXPECT_EQ(Base64(InitialResponse(
                AuthMethod::kXoauth2,
                {"someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg", "", 0})),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQm"
            "hkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
}

TEST(Sasl, TheResponseGoesOnTheAuthLineOnlyWithin255Octets) {
  // "AUTH PLAIN " is 11 octets and CR LF 2: 242 characters of response fill the line exactly.
  const std::string fits(242, 'A');
  EXPECT_EQ(AuthCommand("PLAIN", fits), "AUTH PLAIN " + fits);
  EXPECT_EQ(AuthCommand("PLAIN", fits + "A"), "AUTH PLAIN");
  EXPECT_EQ(AuthCommand("XOAUTH2", std::string(4096, 'A')), "AUTH XOAUTH2");
}

TEST(ServerWords, ShowsOnlyPrintableTextAfterErr) {
  struct Case {
    std::string reply;
    std::string shown;
  };
  const Case cases[] = {
      {"-ERR [AUTH] Application-specific password required",
       "[AUTH] Application-specific password required"},
      {"-ERR |12red |07grey", "|12red |07grey"},  // pipe codes are text here
      {std::string("-ERR a\x01\x1b[2Jb\x7f\xc3\xa9", 15), "a??[2Jb???"},
      {"-ERR", ""},
      {"-ERR ", ""},
      {"+OK fine", ""},
      {"", ""},
      {"-ERR " + std::string(100, 'x'), std::string(62, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerWords(c.reply, {}, 62), c.shown) << c.reply;
}

TEST(ServerWords, MasksTheSecretEvenWhereTheReplyWasCut) {
  EXPECT_EQ(ServerWords("-ERR bad password hunter22 for u", {"hunter22"}, 62),
            "bad password **** for u");
  EXPECT_EQ(ServerWords("-ERR hunter22hunter22", {"", "hunter22"}, 62), "********");
  // A reply cut in the middle of an echoed token leaves its start at the end.
  EXPECT_EQ(ServerWords("-ERR echo ya29.abcdef", {"ya29.abcdefghijklmnop"}, 62), "echo ****");
  // Masking comes before the bytes are replaced: a secret with odd bytes is still found.
  EXPECT_EQ(ServerWords("-ERR p\x01w!", {"p\x01w!"}, 62), "****");
}

TEST(ServerWords, ReadsTheResponseCodes) {
  const std::pair<std::string, ResponseCode> cases[] = {
      {"-ERR [AUTH] Authentication failed", ResponseCode::kAuth},
      {"-ERR [auth] lower case", ResponseCode::kAuth},
      {"-ERR [SYS/TEMP] try later", ResponseCode::kSysTemp},
      {"-ERR [IN-USE] mailbox locked", ResponseCode::kInUse},
      {"-ERR [SYS/PERM] gone", ResponseCode::kNone},
      {"-ERR no [AUTH] at the start", ResponseCode::kNone},
      {"+OK [AUTH]", ResponseCode::kNone},
  };
  for (const auto& [reply, code] : cases) EXPECT_EQ(ResponseCodeOf(reply), code) << reply;
}

}  // namespace
}  // namespace nimbel::retrieval
