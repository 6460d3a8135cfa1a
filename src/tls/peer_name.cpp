// The host name and address rules for server certificates, without any library's help.
#include "tls/peer_name.h"

#include <algorithm>
#include <cstdint>

namespace nimbel::tls {
namespace {

using Bytes = std::vector<unsigned char>;

// Decides whether a host is one that a certificate names, by turning addresses into bytes and
// names into labels. NameMatches first tries the host as an IP address; if it parses, only the
// certificate's address entries count, otherwise its DNS patterns do. The parsers accept a text
// only when it is used up to its end, because a malformed address falls through to the name rules.
// The helpers hold no state, so the order of calls is free.
std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// One part of a dotted address: 1-3 decimal digits, at most 255, no leading zero (as inet_pton).
bool ParseOctet(std::string_view part, unsigned char& out) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  int value = 0;
  for (const char ch : part) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  if (value > 255) return false;
  out = static_cast<unsigned char>(value);
  return true;
}

std::optional<Bytes> ParseIpv4(std::string_view text) {
  Bytes bytes(4);
  for (std::size_t i = 0; i < 4; ++i) {
    // The fourth part takes all that is left: of "1.2.3.4.5" it gets "4.5", which ParseOctet
    // refuses for its dot.
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !ParseOctet(text.substr(0, dot), bytes[i]))
      return std::nullopt;
    // After the last part dot + 1 lies one past the end, and remove_prefix must not go beyond the
    // size.
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return bytes;
}

// The groups of one side of an IPv6 address's "::" as 16-bit values; its last part may be a
// dotted IPv4 address (two groups) where the side ends the address. False for an empty or
// malformed part.
bool ParseGroups(std::string_view side, bool ends, std::vector<std::uint16_t>& groups) {
  // An empty side is valid and adds no group, as before the gap in "::1".
  while (!side.empty()) {
    const std::size_t colon = side.find(':');
    const std::string_view part = side.substr(0, colon);
    if (ends && colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
      const auto v4 = ParseIpv4(part);
      if (!v4) return false;
      // Two octets make one group, the first in the high byte: 192.168 becomes 0xC0A8.
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    if (part.empty() || part.size() > 4) return false;
    unsigned value = 0;
    for (const char ch : part) {
      const int digit = HexValue(ch);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    side.remove_prefix(colon + 1);
    if (side.empty()) return false;  // a trailing single ':'
  }
  return true;
}

std::optional<Bytes> ParseIpv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  std::vector<std::uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    if (!ParseGroups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!ParseGroups(text.substr(0, gap), false, head) || !ParseGroups(after, true, tail))
      return std::nullopt;
    // At most seven written groups, so that "::" stands for at least one group of zeros.
    if (head.size() + tail.size() > 7) return std::nullopt;
    // The gap is filled with zeros between the sides: for "1::2" head grows from one group to
    // seven, and the tail makes it eight.
    head.resize(8 - tail.size());
    head.insert(head.end(), tail.begin(), tail.end());
  }
  Bytes bytes;
  for (const std::uint16_t group : head) {
    bytes.push_back(static_cast<unsigned char>(group >> 8));
    bytes.push_back(static_cast<unsigned char>(group & 0xff));
  }
  return bytes;
}

char Lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// "*.example.com" stands for one more label before at least two; no other '*' is a wildcard.
bool DnsMatches(std::string_view pattern, std::string_view host) {
  if (pattern.empty() || host.empty()) return false;
  if (pattern.substr(0, 2) != "*.") {
    return pattern.find('*') == std::string_view::npos && EqualIgnoringCase(pattern, host);
  }
  const std::string_view parent = pattern.substr(1);  // ".example.com"
  if (parent.find('*') != std::string_view::npos) return false;
  // The search starts at 1 to skip the leading dot, so ".example.com" passes by its second dot.
  if (parent.find('.', 1) == std::string_view::npos) return false;  // "*.com"
  const std::size_t dot = host.find('.');
  // Everything from the host's first dot must equal the parent: "a.b.example.com" leaves
  // ".b.example.com" and fails against "*.example.com". A dot at position 0 would mean an empty
  // label.
  return dot != std::string_view::npos && dot > 0 && EqualIgnoringCase(host.substr(dot), parent);
}

}  // namespace

std::optional<std::vector<unsigned char>> ParseIpAddress(std::string_view text) {
  text = Unbracketed(text);
  if (text.find(':') != std::string_view::npos) return ParseIpv6(text);
  return ParseIpv4(text);
}

bool NameMatches(std::string_view host, const CertificateNames& names) {
  // An address is settled here either way; it is never compared with DNS patterns or common names.
  if (const auto address = ParseIpAddress(host)) {
    return std::find(names.addresses.begin(), names.addresses.end(), *address) !=
           names.addresses.end();
  }
  const auto& patterns = names.dns.empty() ? names.common_names : names.dns;
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return DnsMatches(pattern, host); });
}

}  // namespace nimbel::tls
