// Writes the bench's deterministic mail corpora: the same bytes for the same arguments, always.
//
//   corpus many-small|medium|few-large OUTDIR [COUNT [SIZE]]
//       many-small: 2000 messages of about 4 KiB; medium: 200 of about 100 KiB; few-large: 8 of
//       about 8 MiB with base64 bodies of 76-character lines. COUNT and SIZE (bytes) override
//       the number and the approximate size. Every corpus has lines that begin with "." (and
//       lone "." lines, which the server byte-stuffs); few-large also has a few lines over 4096
//       characters, one longer than 64 KiB. Files are OUTDIR/msg-NNNNN.eml, lines ended by LF.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

struct Corpus {
  std::string_view name;
  long count;
  long size;
  bool base64;
};

constexpr Corpus kCorpora[] = {
    {"many-small", 2000, 4 * 1024, false},
    {"medium", 200, 100 * 1024, false},
    {"few-large", 8, 8 * 1024 * 1024, true},
};

constexpr std::string_view kWords[] = {
    "mail",  "board", "system", "operator", "message", "fetch",  "server", "modem", "node",
    "relay", "echo",  "net",    "door",     "sysop",   "caller", "file",   "area",  "the",
    "a",     "of",    "to",     "and",      "in",      "is",     "that",   "for",   "with"};

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// xorshift64*: small, fast and the same everywhere.
struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
  }
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
};

void Headers(std::string& m, long n, std::string_view kind) {
  m += "Return-Path: <sender" + std::to_string(n % 37) + "@example.org>\n";
  m += "From: Sender " + std::to_string(n % 37) + " <sender" + std::to_string(n % 37) +
       "@example.org>\n";
  m += "To: Operator <sysop@example.net>\n";
  m += "Subject: " + std::string(kind) + " message " + std::to_string(n) + "\n";
  m += "Date: Mon, 3 Jun 1996 12:" + std::to_string(10 + n % 50) + ":00 +0000\n";
  m += "Message-ID: <" + std::to_string(n) + "." + std::string(kind) + "@example.org>\n";
}

// A text line of words, 1 to 78 characters; now and then one that begins with ".".
std::string TextLine(Random& r) {
  std::string line;
  const std::size_t length = 1 + r.Below(78);
  const std::size_t roll = r.Below(40);
  if (roll == 0) return ".";
  if (roll == 1) line = ".";
  if (roll == 2) line = "..";
  while (line.size() < length) {
    if (!line.empty() && line.back() != '.') line += ' ';
    line += kWords[r.Below(std::size(kWords))];
  }
  return line;
}

std::string TextMessage(Random& r, long n, const Corpus& c) {
  std::string m;
  Headers(m, n, c.name);
  m += "Content-Type: text/plain; charset=us-ascii\n\n";
  const std::size_t target =
      static_cast<std::size_t>(c.size * 3 / 4) + r.Below(static_cast<std::size_t>(c.size / 2) + 1);
  while (m.size() < target) m += TextLine(r) + "\n";
  return m;
}

void Base64Lines(Random& r, std::string& m, std::size_t bytes) {
  const std::size_t end = m.size() + bytes;
  std::string line(76, 'A');
  while (m.size() < end) {
    for (char& ch : line) ch = kBase64[r.Below(64)];
    m += line;
    m += '\n';
  }
}

// Lines over 4096 characters: just over, twice over and past a 64 KiB receive buffer.
void LongLines(Random& r, std::string& m, long n) {
  for (const std::size_t length : {4097UL, 9000UL, 70000UL}) {
    if (length > 9000 && n % 2 == 0) continue;
    std::string line(length, 'x');
    for (char& ch : line) ch = kBase64[r.Below(64)];
    if (r.Below(2) == 0) line[0] = '.';
    m += line + "\n";
  }
}

std::string LargeMessage(Random& r, long n, const Corpus& c) {
  std::string m;
  Headers(m, n, c.name);
  m += "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n";
  m += "Content-Type: text/plain\n\n";
  for (int i = 0; i < 60; ++i) m += TextLine(r) + "\n";
  LongLines(r, m, n);
  m += ".\n.. dots\n\n--b\nContent-Type: application/octet-stream\n";
  m += "Content-Transfer-Encoding: base64\n\n";
  const std::size_t body = static_cast<std::size_t>(c.size) - m.size() - 64 +
                           r.Below(static_cast<std::size_t>(c.size / 16) + 1);
  Base64Lines(r, m, body / 2);
  m += ".\n";
  Base64Lines(r, m, body - body / 2);
  return m + "--b--\n";
}

bool ParseLong(const char* text, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Corpus* found = nullptr;
  for (const Corpus& c : kCorpora) {
    if (argc > 1 && c.name == argv[1]) found = &c;
  }
  Corpus c = found != nullptr ? *found : Corpus{};
  if (found == nullptr || argc < 3 || argc > 5 || (argc > 3 && !ParseLong(argv[3], c.count)) ||
      (argc > 4 && !ParseLong(argv[4], c.size))) {
    std::fputs("usage: corpus many-small|medium|few-large OUTDIR [COUNT [SIZE]]\n", stderr);
    return 1;
  }
  const std::filesystem::path dir = argv[2];
  std::filesystem::create_directories(dir);
  for (long n = 1; n <= c.count; ++n) {
    Random r{0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(n) * 0x100000001B3ULL) ^
             c.name.size()};
    const std::string m = c.base64 ? LargeMessage(r, n, c) : TextMessage(r, n, c);
    char name[32];
    std::snprintf(name, sizeof name, "msg-%05ld.eml", n);
    std::ofstream out(dir / name, std::ios::binary);
    out << m;
    if (!out) return 2;
  }
  return 0;
}
