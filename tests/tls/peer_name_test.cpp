// The certificate name rules on decoded names: addresses, names, wildcards, the CN fallback.
#include "tls/peer_name.h"

#include <gtest/gtest.h>

namespace nimbel::tls {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(ParseIpAddress, ReadsTheFormsInetPtonReads) {
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"[::1]", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"0:0:0:0:0:0:0:1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::", Bytes(16)},
      {"FE80::aB:1", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0, 1}},
      {"1:2:3:4:5:6:7::", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"::ffff:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseIpAddress(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.bytes) << c.text;
  }
}

TEST(ParseIpAddress, LeavesEverythingElseAHostName) {
  for (const char* text : {"",
                           "localhost",
                           "1.2.3",
                           "1.2.3.4.5",
                           "1.2.3.256",
                           "01.2.3.4",
                           "1.2.3.4.",
                           "1..3.4",
                           "0x7f.0.0.1",
                           "127.1",
                           "1::2::3",
                           ":::",
                           ":1::",
                           "1:::2",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7:8::",
                           "1:2:3:4:5:6:7",
                           "12345::",
                           "fe80::1%1",
                           "::1.2.3",
                           "1.2.3.4::",
                           "[::1",
                           "g::1"}) {
    EXPECT_FALSE(ParseIpAddress(text)) << text;
  }
}

TEST(NameMatches, JudgesHostsAgainstTheCertificatesNames) {
  const CertificateNames names{
      {"mail.example.org", "*.pop.example.org", "*.com", "f*.example.net", "www.*.example.edu"},
      {{192, 0, 2, 7}, ParseIpAddress("2001:db8::5").value()},
      {"cn.example.org"}};
  const struct {
    const char* host;
    bool matches;
  } cases[] = {
      {"mail.example.org", true},
      {"MAIL.Example.ORG", true},
      {"example.org", false},
      {"mail.example.org.evil", false},
      {"a.pop.example.org", true},     // the wildcard: one label
      {"a.b.pop.example.org", false},  // not two
      {"pop.example.org", false},      // nor none
      {".pop.example.org", false},
      {"example.com", false},        // "*.com" is no wildcard for a whole top-level domain
      {"foo.example.net", false},    // no partial wildcards
      {"www.x.example.edu", false},  // nor any but in the left-most label
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"2001:db8::5", true},
      {"[2001:DB8:0::5]", true},
      {"cn.example.org", false},  // the CN counts only without any dNSName
  };
  for (const auto& c : cases) EXPECT_EQ(NameMatches(c.host, names), c.matches) << c.host;
}

TEST(NameMatches, TakesAddressesOnlyFromIpEntriesAndNamesOnlyFromDnsOnes) {
  const CertificateNames dns_only{{"127.0.0.1", "::1"}, {}, {}};
  EXPECT_FALSE(NameMatches("127.0.0.1", dns_only));
  EXPECT_FALSE(NameMatches("::1", dns_only));
  // An IPv4 address in IPv6 form is another address, as a certificate's bytes go.
  const CertificateNames v4{{}, {{127, 0, 0, 1}}, {"127.0.0.1"}};
  EXPECT_TRUE(NameMatches("127.0.0.1", v4));
  EXPECT_FALSE(NameMatches("::ffff:127.0.0.1", v4));
  // A host name whose text is an address's is never looked for among the addresses.
  EXPECT_FALSE(NameMatches("localhost", v4));
}

TEST(NameMatches, FallsBackToTheCommonNameOnlyWithoutDnsEntries) {
  const CertificateNames cn_only{{}, {{10, 0, 0, 1}}, {"*.example.org"}};
  EXPECT_TRUE(NameMatches("pop.example.org", cn_only));
  EXPECT_FALSE(NameMatches("example.org", cn_only));
  EXPECT_FALSE(NameMatches("pop.example.org", CertificateNames{}));
}

}  // namespace
}  // namespace nimbel::tls
