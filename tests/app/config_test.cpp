// The configuration reader: line rules, keys and values, the checks and their messages.
#include "app/config.h"
#include "app/settings.h"

#include "delivery/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace nimbel::app {
namespace {

// Runs ParseConfig on bytes in memory, so the line ends and Ctrl-Z of a case reach the reader
// exactly as written.
ConfigFile Parse(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::in | std::ios::binary);
  return ParseConfig(in);
}

// The record a file gives, whatever the check reports.
Settings Converted(const ConfigFile& config) {
  Settings settings;
  std::ignore = CheckConfig(config, settings);
  return settings;
}

// The values a case expects after parsing. A field that a case leaves out is still compared, as
// empty or false, so a value that lands under the wrong key is noticed.
struct Fields {
  std::string popserver{};
  std::string logon{};
  std::string password{};
  std::string thefile{};
  bool deleteafter = false;
  std::string port{};
};

// `name` becomes part of the test's name, so it must be unique in the table and hold only letters,
// digits and underscores.
struct ParseCase {
  const char* name;
  std::string file;
  Fields expected;
};

// Long enough to pass the cut: "popserver " takes 10 of the 255 characters, so 245 of these 250
// remain and the rest of that line is lost.
const std::string kLong(250, 'x');
// Shared by the CR LF, CR and LF cases, which must all give the same result. This and kLong stand
// before the table because the objects of one source file are initialised in the order of their
// definitions.
const Fields kAll = {
    .popserver = "pop.example", .logon = "sysop", .password = "secret", .thefile = "mail.box"};

// The lengths in the cut cases follow from the key and its blank: "password " is 9 characters, so
// 246 more make exactly 255, and "thefile " is 8, which leaves 247 of the 400. When adding a case,
// note that a \x escape swallows every hexadecimal digit after it: "\x1athefile" works only
// because t is not one.
const ParseCase kParseCases[] = {
    {"CrLf", "popserver pop.example\r\nlogon sysop\r\npassword secret\r\nthefile mail.box\r\n",
     kAll},
    {"CrAlone", "popserver pop.example\rlogon sysop\rpassword secret\rthefile mail.box\r", kAll},
    {"LfAlone", "popserver pop.example\nlogon sysop\npassword secret\nthefile mail.box\n", kAll},
    {"MixedEndsLastWithoutEnd",
     "popserver a\r\nlogon b\rpassword c\n\n\r\r\nthefile d",
     {.popserver = "a", .logon = "b", .password = "c", .thefile = "d"}},
    {"LfCrIsTwoEnds", "popserver a\n\rlogon b", {.popserver = "a", .logon = "b"}},
    {"CtrlZEndsTheFile",
     "popserver a\r\nlogon b\r\n\x1athefile d\r\n",
     {.popserver = "a", .logon = "b"}},
    {"CtrlZInsideALine", "popserver a\x1a\r\nlogon b\r\n", {.popserver = "a"}},
    {"CtrlZAfterCr", "popserver a\r\x1a\nlogon b", {.popserver = "a"}},
    {"EmptyFile", "", {}},
    {"OnlyBlankAndCommentLines",
     "\r\n   \r\n\t\r\n; popserver a\r\n# logon b\r\nrem thefile c\r\n",
     {}},
    {"KeyMustBeFirstWord", "x popserver a\r\npopserver: b\r\npopserver=c\r\n", {}},
    {"LongLineCutAt255ThenNextLineReads",
     "popserver " + kLong + " thefile tail\r\nlogon b\r\n",
     {.popserver = kLong.substr(0, 245), .logon = "b"}},
    {"LineOfExactly255Kept",
     "password " + std::string(246, 'p') + "\nlogon b",
     {.logon = "b", .password = std::string(246, 'p')}},
    {"LongLineCutBeforeItsCrLf",
     "thefile " + std::string(400, 'f') + "\r\nlogon b",
     {.logon = "b", .thefile = std::string(247, 'f')}},
    {"TabsBetweenAndInside",
     "popserver\t\t  mail\r\n\tthefile\tmy\tbox\t\r\n",
     {.popserver = "mail", .thefile = "my box"}},
    {"SpacesInsideValueStay", "thefile   my mail  box   \r\n", {.thefile = "my mail  box"}},
    {"RepeatedKeyLastWins", "logon first\r\nlogon second\r\n", {.logon = "second"}},
    {"RepeatedKeyLastWinsWhenEmpty", "logon first\r\nlogon\r\npassword p\r\npassword   \r\n", {}},
    {"KeysWithoutCase",
     "POPSERVER a\r\nLogOn b\r\npassWORD c\r\nTheFile d\r\nDeleteAfter yEs\r\n",
     {.popserver = "a", .logon = "b", .password = "c", .thefile = "d", .deleteafter = true}},
    {"NoKeyEqualsValueSyntax", "logon = name\r\n", {.logon = "= name"}},
    {"EightBitBytesKept", "password p\xe4ss\x01\r\n", {.password = "p\xe4ss\x01"}},
    {"PortIsAKey", "PORT  2110 \r\n", {.port = "2110"}},
    {"PortLastWinsWhenEmpty", "port 2110\r\nport\r\n", {}},
};

// GoogleTest finds this through the namespace of ParseCase and shows the case's name in its
// output; without it the raw bytes of the struct would be printed.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it only ties the parameter type to the test below and to the table.
class ParseConfigCases : public testing::TestWithParam<ParseCase> {};

// Each case checks every field, not just those its file mentions. The texts come straight from the
// parsed file, while deleteafter is compared as the flag that CheckConfig makes of it.
TEST_P(ParseConfigCases, ReadsTheFields) {
  const ConfigFile config = Parse(GetParam().file);
  const Fields& want = GetParam().expected;
  EXPECT_EQ(ValueOf(config, "popserver"), want.popserver);
  EXPECT_EQ(ValueOf(config, "logon"), want.logon);
  EXPECT_EQ(ValueOf(config, "password"), want.password);
  EXPECT_EQ(ValueOf(config, "thefile"), want.thefile);
  EXPECT_EQ(ValueOf(config, "port"), want.port);
  EXPECT_EQ(Converted(config).deleteafter, want.deleteafter);
  // Reaching the end of the input, or a Ctrl-Z, must not be taken for a failed read.
  EXPECT_EQ(config.read_error, 0);
}

// The lambda puts the case's name in place of its index, as in
// "ParseConfig/ParseConfigCases.ReadsTheFields/CrLf", so a single case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(ParseConfig, ParseConfigCases, testing::ValuesIn(kParseCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Only the whole value "yes" turns deletion on. Blanks and tabs around it are dropped, but "YES
// more" counts as no, and of two lines the last one decides in either direction.
TEST(ParseConfig, DeleteAfterOnlyForYesInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"deleteafter yes", true}, {"deleteafter Yes", true},
      {"deleteafter YES", true}, {"deleteafter\t YES \t", true},
      {"deleteafter Y", false},  {"deleteafter TRUE", false},
      {"deleteafter 1", false},  {"deleteafter YES more", false},
      {"deleteafter", false},    {"deleteafter yes\r\ndeleteafter no", false},
      {"logon yes", false},      {"deleteafter no\r\ndeleteafter yes", true},
  };
  for (const auto& [file, expected] : cases) {
    EXPECT_EQ(Converted(Parse(file)).deleteafter, expected) << file;
  }
}

TEST(ParseConfig, TlsModeAndItsDefaultPort) {
  using retrieval::TlsMode;
  const std::tuple<const char*, TlsMode, std::uint16_t> cases[] = {
      {"", TlsMode::kNone, 110},
      {"tls yes", TlsMode::kImplicit, 995},
      {"TLS Yes", TlsMode::kImplicit, 995},
      {"tls STARTTLS", TlsMode::kStartTls, 110},
      {"tls no", TlsMode::kNone, 110},
      {"tls y", TlsMode::kNone, 110},
      {"tls yes\r\nport 1995", TlsMode::kImplicit, 1995},
      {"tls yes\r\ntls", TlsMode::kNone, 110},
  };
  for (const auto& [file, mode, port] : cases) {
    const ConfigFile config =
        Parse(std::string("popserver a\nlogon b\npassword c\nthefile d\n") + file);
    Settings settings;
    EXPECT_EQ(CheckConfig(config, settings), "") << file;
    EXPECT_EQ(settings.tls, mode) << file;
    EXPECT_EQ(PortOf(settings), port) << file;
  }
}

// A delivery value is one of the kinds in any letter case; "command" needs its command line.
TEST(CheckConfig, TakesTheDeliveryKindsOnly) {
  using delivery::DeliveryKind;
  struct Case {
    const char* line;
    std::optional<DeliveryKind> kind;  // none: refused with the message
    const char* command;
  };
  const Case cases[] = {
      {"", DeliveryKind::kReplace, ""},
      {"delivery replace", DeliveryKind::kReplace, ""},
      {"delivery Append", DeliveryKind::kAppend, ""},
      {"delivery MAILDIR", DeliveryKind::kMaildir, ""},
      {"delivery mbox", DeliveryKind::kMbox, ""},
      {"delivery command  import --net 'a b'  ", DeliveryKind::kCommand, "import --net 'a b'"},
      {"delivery command", std::nullopt, ""},
      {"delivery maildir extra", std::nullopt, ""},
      {"delivery maildri", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const ConfigFile config =
        Parse(std::string("popserver a\nlogon b\npassword c\nthefile d\n") + c.line);
    Settings settings;
    const std::string problem = CheckConfig(config, settings);
    EXPECT_EQ(problem.empty(), c.kind.has_value()) << c.line;
    if (!c.kind) {
      EXPECT_EQ(problem, DeliveryMessage(ValueOf(config, "delivery"))) << c.line;
      continue;
    }
    EXPECT_EQ(settings.delivery.kind, *c.kind) << c.line;
    EXPECT_EQ(settings.delivery.command, c.command) << c.line;
  }
}

// A mail server delivery: the server is part of the value, the envelope keys are checked
// together, and what reaches the dialogue carries them all (and cafile, never the fingerprint).
TEST(CheckConfig, MailServerDeliveryTakesItsKeysTogether) {
  const std::string base = "popserver a\nlogon b\npassword c\nthefile d\n";
  struct Case {
    std::string lines;
    std::string problem;  // "": taken
  };
  const Case cases[] = {
      {"delivery smtp\ndeliverto x@y", DeliveryMessage("smtp")},
      {"delivery smtp h:70000\ndeliverto x@y", DeliveryMessage("smtp h:70000")},
      {"delivery lmtp h\ndeliverto x@y", DeliveryMessage("lmtp h")},
      {"delivery lmtp /run/lmtp",
       NotDefinedMessage("Please define deliverto, the address the mail server delivers to")},
      {"delivery smtp h\ndeliverto x@y\ndeliveruser u",
       "Oops!  \"deliveruser\" and \"deliverpassword\" go together, please check "
       "NIMBEL.CFG!\a\a"},
      {"delivery smtp h\ndeliverto x@y <z@y",
       "Oops!  The recipient address <z@y cannot be used, please check NIMBEL.CFG!\a\a"},
      {"delivery lmtp /run/lmtp\ndeliverto x", ""},
  };
  for (const Case& c : cases) {
    Settings settings;
    EXPECT_EQ(CheckConfig(Parse(base + c.lines), settings), c.problem) << c.lines;
  }
  Settings s;
  ASSERT_EQ(CheckConfig(Parse(base + "delivery SMTP [::1]:2525\ndeliverto a@x, b@x  c@x,\n"
                                     "deliverfrom <>\nhelo bbs\ndelivertls StartTLS\n"
                                     "deliveruser u\ndeliverpassword pw\ncafile ca.pem\n"
                                     "fingerprint AB:CD\n"),
                        s),
            "");
  const delivery::DeliveryChoice choice = OptionsOf(s, "secret").delivery;
  const delivery::MailServerChoice& m = choice.mail_server;
  EXPECT_EQ(choice.kind, delivery::DeliveryKind::kSmtp);
  EXPECT_EQ(m.server, "[::1]:2525");
  EXPECT_EQ(m.recipients, (std::vector<std::string>{"a@x", "b@x", "c@x"}));
  EXPECT_EQ(m.sender, "<>");
  EXPECT_EQ(m.helo, "bbs");
  EXPECT_TRUE(m.starttls);
  EXPECT_EQ(m.cafile, "ca.pem");
  EXPECT_EQ(m.user, "u");
  EXPECT_EQ(m.password, "pw");
  Settings plain;
  ASSERT_EQ(CheckConfig(Parse(base + "delivery smtp h\ndeliverto x\ndelivertls yes\n"), plain), "");
  EXPECT_FALSE(plain.delivertls);
  EXPECT_FALSE(plain.deliverfrom);
}

// Fails every read after the first `good` characters, as a file on a failing disk would.
class FailingBuffer : public std::streambuf {
 public:
  // Makes the string the stream's read area, so its characters are served without a call to
  // underflow. The pointers lead into `good_`, which therefore must not change afterwards.
  explicit FailingBuffer(std::string good) : good_(std::move(good)) {
    setg(good_.data(), good_.data(), good_.data() + good_.size());
  }

 protected:
  // Called once the read area is used up. The read functions of std::istream catch the exception
  // and set badbit, so the cause has to travel in errno, set before the throw.
  int_type underflow() override {
    errno = EIO;
    throw std::ios_base::failure("read failed");
  }

 private:
  std::string good_;
};

// A failed read must not wipe out what came before it: the errno is reported and the complete
// first line still counts.
TEST(ParseConfig, ReportsAReadErrorWithItsErrno) {
  FailingBuffer buffer("popserver a\r\nlogon b\r\n");
  std::istream in(&buffer);
  const ConfigFile config = ParseConfig(in);
  EXPECT_EQ(config.read_error, EIO);
  EXPECT_EQ(ValueOf(config, "popserver"), "a");
}

// Only a value that a line's 255-character cut changed draws a warning, and only while its line
// is the one that counts.
TEST(CutWarnings, NameEachKeyWhoseValueWasCut) {
  const std::string p300(300, 'p');
  // In the third case the text ends exactly at character 255 (9 + 246), so the cut removes only
  // blanks and the value is unchanged. In the fourth a later short line replaces the cut one. In
  // the last the long lines are a comment and an unknown key.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"password " + p300, {"password"}},
      {"logon " + p300 + "\r\npassword " + p300, {"logon", "password"}},
      {"password " + std::string(246, 'p') + std::string(100, ' ') + "\t", {}},
      {"password " + p300 + "\r\npassword short", {}},
      {"; " + p300 + "\r\nmore words " + p300, {}},
  };
  for (const auto& [file, keys] : cases) {
    std::vector<std::string> expected;
    for (const std::string& key : keys) {
      expected.push_back("Oops!  \"" + key +
                         "\" was cut at 255 characters, please check NIMBEL.CFG!\a\a");
    }
    // The start of the file is enough to tell the cases apart and keeps 300 repeated letters out
    // of a failure message.
    EXPECT_EQ(CutWarnings(Parse(file)), expected) << file.substr(0, 20);
  }
}

// Sets the values directly through the reference that ValueOf returns, so the CheckConfig tests
// using it do not depend on how lines are parsed. An empty port is the same as none given.
ConfigFile WithFields(const char* popserver, const char* logon, const char* password,
                      const char* thefile, const char* port = "") {
  ConfigFile config;
  ValueOf(config, "popserver") = popserver;
  ValueOf(config, "logon") = logon;
  ValueOf(config, "password") = password;
  ValueOf(config, "thefile") = thefile;
  ValueOf(config, "port") = port;
  return config;
}

TEST(CheckConfig, ReportsTheFirstEmptyRequiredFieldInOrder) {
  // A bad port is reported only after the required fields.
  const std::pair<ConfigFile, const char*> cases[] = {
      {WithFields("", "", "", "", "0"), "Please define your POP3 server"},
      {WithFields("", "u", "p", "f", "0"), "Please define your POP3 server"},
      {WithFields("h", "", "", "f", "0"), "Please define your logon name"},
      {WithFields("h", "u", "", "", "0"), "Please define your password"},
      {WithFields("h", "u", "p", "", "0"), "Please define the filename"},
  };
  for (const auto& [config, reason] : cases) {
    Settings settings;
    EXPECT_EQ(CheckConfig(config, settings), NotDefinedMessage(reason)) << reason;
  }
}

TEST(CheckConfig, APasswordCommandStandsInForThePassword) {
  ConfigFile config = WithFields("h", "u", "", "f");
  ValueOf(config, "passwordcommand") = "pass show mail";
  Settings settings;
  EXPECT_EQ(CheckConfig(config, settings), "");
  EXPECT_EQ(settings.passwordcommand, "pass show mail");
  config = WithFields("h", "u", "", "");
  ValueOf(config, "passwordcommand") = "pass show mail";
  EXPECT_EQ(CheckConfig(config, settings), NotDefinedMessage("Please define the filename"));
}

TEST(CheckConfig, ReadsTheLoginMethod) {
  const std::pair<const char*, retrieval::AuthMethod> cases[] = {
      {"", retrieval::AuthMethod::kUser},
      {"user", retrieval::AuthMethod::kUser},
      {"PLAIN", retrieval::AuthMethod::kPlain},
      {"xoauth2", retrieval::AuthMethod::kXoauth2},
      {"OAuthBearer", retrieval::AuthMethod::kOauthBearer},
      {"login", retrieval::AuthMethod::kUser},
  };
  for (const auto& [value, method] : cases) {
    ConfigFile config = WithFields("h", "u", "p", "f");
    ValueOf(config, "auth") = value;
    Settings settings;
    EXPECT_EQ(CheckConfig(config, settings), "") << value;
    EXPECT_EQ(settings.auth, method) << value;
  }
}

// The oauth keys: the token stands in for the password, auth defaults to xoauth2, and every
// rule across keys stops the run with its own message before anything is sent.
TEST(CheckConfig, OauthRulesAcrossKeys) {
  using retrieval::AuthMethod;
  const std::string kCheck = ", please check NIMBEL.CFG!\a\a";
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> values;
    std::string problem;
    AuthMethod auth = AuthMethod::kXoauth2;
  } kCases[] = {
      {"preset", {{"oauth", "microsoft"}, {"oauthclientid", "id"}}, ""},
      {"letter case", {{"oauth", "Google"}, {"oauthclientid", "id"}}, ""},
      {"auth kept",
       {{"oauth", "google"}, {"oauthclientid", "id"}, {"auth", "oauthbearer"}},
       "",
       AuthMethod::kOauthBearer},
      {"custom",
       {{"oauth", "custom"},
        {"oauthclientid", "id"},
        {"oauthtokenurl", "https://t.example/"},
        {"oauthauthurl", "https://a.example/"},
        {"oauthscope", "pop"}},
       ""},
      {"no client id", {{"oauth", "microsoft"}}, NotDefinedMessage("Please define oauthclientid")},
      {"password beside",
       {{"oauth", "microsoft"}, {"oauthclientid", "id"}, {"password", "p"}},
       "Oops!  \"oauth\" and \"password\" cannot both be set" + kCheck},
      {"command beside",
       {{"oauth", "microsoft"}, {"oauthclientid", "id"}, {"passwordcommand", "echo t"}},
       "Oops!  \"oauth\" and \"passwordcommand\" cannot both be set" + kCheck},
      {"unknown provider",
       {{"oauth", "yahoo"}, {"oauthclientid", "id"}},
       "Oops!  The oauth setting is microsoft, google or custom" + kCheck},
      {"bad tenant",
       {{"oauth", "microsoft"}, {"oauthclientid", "id"}, {"oauthtenant", "a/b"}},
       "Oops!  The oauthtenant is not a tenant name or id" + kCheck},
      {"custom without token url",
       {{"oauth", "custom"},
        {"oauthclientid", "id"},
        {"oauthauthurl", "https://a.example/"},
        {"oauthscope", "pop"}},
       NotDefinedMessage("Please define oauthtokenurl")},
      {"plain http",
       {{"oauth", "google"}, {"oauthclientid", "id"}, {"oauthtokenurl", "http://t.example/"}},
       "Oops!  The OAuth2 endpoint http://t.example/ is not an https address" + kCheck},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConfigFile config = WithFields("h", "u", "", "f");
    for (const auto& [key, value] : c.values) ValueOf(config, key) = value;
    Settings settings;
    EXPECT_EQ(CheckConfig(config, settings), c.problem);
    if (c.problem.empty()) {
      EXPECT_EQ(settings.auth, c.auth);
    }
  }
  // Without oauth, nothing of it counts: the password is required and auth stays user.
  ConfigFile config = WithFields("h", "u", "", "f");
  ValueOf(config, "oauthclientid") = "id";
  Settings settings;
  EXPECT_EQ(CheckConfig(config, settings), NotDefinedMessage("Please define your password"));
  EXPECT_EQ(settings.auth, AuthMethod::kUser);
}

// A port of 0 stands for "rejected with the range message".
TEST(CheckConfig, TakesPortsFrom1To65535Only) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},       {"1", 1},    {"110", 110}, {"65535", 65535},   {"+995", 995},    {"$6E", 110},
      {"0995", 995}, {"0", 0},    {"65536", 0}, {"-1", 0},          {"-110", 0},      {"pop3", 0},
      {"110x", 0},   {"1 10", 0}, {"$", 0},     {"99999999999", 0}, {"$FFFFFFFF", 0}, {"110.0", 0},
  };
  for (const auto& [value, port] : cases) {
    Settings settings;
    const std::string problem =
        CheckConfig(WithFields("pop.example", "sysop", "secret", "mail.box", value), settings);
    const bool taken = port != 0 || *value == '\0';
    EXPECT_EQ(problem, taken ? "" : BadPortMessage(value)) << value;
    EXPECT_EQ(settings.port, port) << value;
  }
}

// The two \a at the end of each message are bell characters and part of the bytes compared.
TEST(ConfigMessages, AreExactBytes) {
  EXPECT_EQ(MissingFileMessage(),
            "Oops!  NIMBEL.CFG does not seem to exist in the current directory!\a\a");
  EXPECT_EQ(NotDefinedMessage("Please define the filename"),
            "Oops!  \"Please define the filename\" was not defined, please check NIMBEL.CFG!\a\a");
  EXPECT_EQ(BadPortMessage("70000"),
            "Oops!  \"port 70000\" is not a port from 1 to 65535, please check NIMBEL.CFG!\a\a");
}

// EIO and EISDIR have no code of their own in MapSystemError, so as read failures both become 100,
// while EACCES maps to 5. The reasons are the system's own texts for these errors, so another C
// library may word them differently.
TEST(ConfigFailure, EioIsAShortReadOtherErrorsAsMapped) {
  struct Case {
    ConfigFailure failure;
    int code;
    const char* reason;
  };
  const Case cases[] = {{{EIO, "reading nimbel.cfg"}, 100, "Input/output error"},
                        {{EISDIR, "reading nimbel.cfg"}, 100, "Is a directory"},
                        {{EACCES, "closing NIMBEL.CFG"}, 5, "Permission denied"}};
  for (const Case& c : cases) {
    const runtime::Failure report = ReportOf(c.failure);
    EXPECT_EQ(report.code, c.code) << c.reason;
    EXPECT_EQ(report.place, c.failure.place);
    EXPECT_EQ(report.reason, c.reason);
  }
}

TEST(ParseConfig, TheShippedSampleIsComplete) {
  std::ifstream in(NIMBEL_SOURCE_DIR "/nimbel.cfg.sample", std::ios::binary);
  ASSERT_TRUE(in.is_open());
  Settings settings;
  EXPECT_EQ(CheckConfig(ParseConfig(in), settings), "");
  EXPECT_EQ(settings.popserver, "pop.example.net");
  EXPECT_EQ(settings.logon, "sysop");
  EXPECT_EQ(settings.password, "secret");
  EXPECT_EQ(settings.thefile, "pop3.box");
  EXPECT_FALSE(settings.deleteafter);
  EXPECT_EQ(settings.port, 0);
}

}  // namespace
}  // namespace nimbel::app
