// The configuration reader: line rules, keys and values, the checks and their messages.
#include "app/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>
#include <tuple>

namespace nimbel::app {
namespace {

ConfigFile Parse(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::in | std::ios::binary);
  return ParseConfig(in);
}

struct Fields {
  std::string popserver{};
  std::string logon{};
  std::string password{};
  std::string thefile{};
  bool deleteafter = false;
  std::string port{};
};

struct ParseCase {
  const char* name;
  std::string file;
  Fields expected;
};

const std::string kLong(250, 'x');
const Fields kAll = {
    .popserver = "pop.example", .logon = "sysop", .password = "secret", .thefile = "mail.box"};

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

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseConfigCases : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseConfigCases, ReadsTheFields) {
  const ConfigFile config = Parse(GetParam().file);
  const Fields& want = GetParam().expected;
  EXPECT_EQ(config.settings.popserver, want.popserver);
  EXPECT_EQ(config.settings.logon, want.logon);
  EXPECT_EQ(config.settings.password, want.password);
  EXPECT_EQ(config.settings.thefile, want.thefile);
  EXPECT_EQ(config.settings.deleteafter, want.deleteafter);
  EXPECT_EQ(config.port, want.port);
  EXPECT_EQ(config.settings.port, 0);
  EXPECT_EQ(config.read_error, 0);
}

INSTANTIATE_TEST_SUITE_P(ParseConfig, ParseConfigCases, testing::ValuesIn(kParseCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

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
    EXPECT_EQ(Parse(file).settings.deleteafter, expected) << file;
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
    ConfigFile config = Parse(std::string("popserver a\nlogon b\npassword c\nthefile d\n") + file);
    EXPECT_EQ(CheckConfig(config), "") << file;
    EXPECT_EQ(config.settings.tls, mode) << file;
    EXPECT_EQ(retrieval::PortOf(config.settings), port) << file;
  }
}

// Fails every read after the first `good` characters, as a file on a failing disk would.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(std::string good) : good_(std::move(good)) {
    setg(good_.data(), good_.data(), good_.data() + good_.size());
  }

 protected:
  int_type underflow() override {
    errno = EIO;
    throw std::ios_base::failure("read failed");
  }

 private:
  std::string good_;
};

TEST(ParseConfig, ReportsAReadErrorWithItsErrno) {
  FailingBuffer buffer("popserver a\r\nlogon b\r\n");
  std::istream in(&buffer);
  const ConfigFile config = ParseConfig(in);
  EXPECT_EQ(config.read_error, EIO);
  EXPECT_EQ(config.settings.popserver, "a");
}

ConfigFile WithFields(const char* popserver, const char* logon, const char* password,
                      const char* thefile) {
  ConfigFile config;
  config.settings.popserver = popserver;
  config.settings.logon = logon;
  config.settings.password = password;
  config.settings.thefile = thefile;
  return config;
}

ConfigFile Complete() { return WithFields("pop.example", "sysop", "secret", "mail.box"); }

TEST(CheckConfig, ReportsTheFirstEmptyRequiredFieldInOrder) {
  const std::pair<ConfigFile, const char*> cases[] = {
      {WithFields("", "", "", ""), "Please define your POP3 server"},
      {WithFields("", "u", "p", "f"), "Please define your POP3 server"},
      {WithFields("h", "", "", "f"), "Please define your logon name"},
      {WithFields("h", "u", "", ""), "Please define your password"},
      {WithFields("h", "u", "p", ""), "Please define the filename"},
  };
  for (auto [config, reason] : cases) {
    config.port = "0";  // a bad port is reported only after the required fields
    EXPECT_EQ(CheckConfig(config), NotDefinedMessage(reason)) << reason;
  }
}

TEST(CheckConfig, CompleteWithoutPortKeepsTheDefault) {
  ConfigFile config = Complete();
  EXPECT_EQ(CheckConfig(config), "");
  EXPECT_EQ(config.settings.port, 0);
}

TEST(CheckConfig, TakesPortsFrom1To65535) {
  const std::pair<const char*, int> cases[] = {
      {"1", 1}, {"110", 110}, {"65535", 65535}, {"+995", 995}, {"$6E", 110}, {"0995", 995},
  };
  for (const auto& [value, port] : cases) {
    ConfigFile config = Complete();
    config.port = value;
    EXPECT_EQ(CheckConfig(config), "") << value;
    EXPECT_EQ(config.settings.port, port) << value;
  }
}

TEST(CheckConfig, RejectsPortsOutsideTheRangeOrNotNumbers) {
  for (const char* value : {"0", "65536", "-1", "-110", "pop3", "110x", "1 10", "99999999999", "$",
                            "$FFFFFFFF", "110.0"}) {
    ConfigFile config = Complete();
    config.port = value;
    EXPECT_EQ(CheckConfig(config), BadPortMessage(value)) << value;
  }
}

TEST(ConfigMessages, AreExactBytes) {
  EXPECT_EQ(MissingFileMessage(),
            "Oops!  NIMBEL.CFG does not seem to exist in the current directory!\a\a");
  EXPECT_EQ(NotDefinedMessage("Please define the filename"),
            "Oops!  \"Please define the filename\" was not defined, please check NIMBEL.CFG!\a\a");
  EXPECT_EQ(BadPortMessage("70000"),
            "Oops!  \"port 70000\" is not a port from 1 to 65535, please check NIMBEL.CFG!\a\a");
}

TEST(ParseConfig, TheShippedSampleIsComplete) {
  std::ifstream in(NIMBEL_SOURCE_DIR "/nimbel.cfg.sample", std::ios::binary);
  ASSERT_TRUE(in.is_open());
  ConfigFile config = ParseConfig(in);
  EXPECT_EQ(CheckConfig(config), "");
  EXPECT_EQ(config.settings.popserver, "pop.example.net");
  EXPECT_EQ(config.settings.logon, "sysop");
  EXPECT_EQ(config.settings.password, "secret");
  EXPECT_EQ(config.settings.thefile, "pop3.box");
  EXPECT_FALSE(config.settings.deleteafter);
  EXPECT_EQ(config.settings.port, 0);
}

}  // namespace
}  // namespace nimbel::app
