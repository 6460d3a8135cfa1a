// Whether a server certificate is for the host asked for: the subjectAltName rules of RFC 6125,
// judged by the program itself on any TLS library's certificates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::tls {

// The names a certificate is for, as its TLS library decoded them.
struct CertificateNames {
  std::vector<std::string> dns;                       // subjectAltName dNSName entries
  std::vector<std::vector<unsigned char>> addresses;  // subjectAltName iPAddress: 4 or 16 bytes
  std::vector<std::string> common_names;              // the subject's CNs: used without any dNSName
};

// The 4 bytes of a dotted IPv4 address or the 16 of an IPv6 one (inet_pton's forms, brackets
// allowed around IPv6); nullopt for anything else, which is then a host name.
[[nodiscard]] std::optional<std::vector<unsigned char>> ParseIpAddress(std::string_view text);

// True when the certificate is for `host` (as popserver names it): an IP address only by an
// equal iPAddress entry; a name by a dNSName (or, without any, a CN) equal to it in any letter
// case, or by a "*" that is the whole left-most label and stands for exactly one label.
[[nodiscard]] bool NameMatches(std::string_view host, const CertificateNames& names);

}  // namespace nimbel::tls
