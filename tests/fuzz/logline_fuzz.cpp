// Fuzz target: the log's line cleaner, through LogEvent into a real log file. Each event is one
// line; no byte below 32 but its LF, none from 0x7F to 0x9F; the server's text keeps no copy of
// the secret, nor a beginning of it (4 characters or more) where it ends.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/feed.h"
#include "runtime/log.h"
#include "text/mask.h"

namespace {

using nimbel::fuzz::Require;

constexpr std::size_t kMostEvents = 4;
constexpr std::size_t kHeader = 2 + 2 * kMostEvents;

struct Event {
  std::string_view text, quoted;
};

// One directory for the whole run, gone at its end.
const std::string& LogPath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "nimbel-fuzz-log-XXXXXX").string();
    Require(::mkdtemp(dir.data()) != nullptr, "harness: mkdtemp");
    static const std::string kept = dir;
    std::atexit([] { std::filesystem::remove_all(kept); });
    return dir + "/nimbel.log";
  }();
  return path;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Clean(unsigned char c) { return c >= 32 && (c < 0x7f || c > 0x9f); }

// A secret the cleaner would change (a blank, a control byte) or that the mask spells ('*')
// could appear without being sent: only the others are looked for.
bool Traceable(std::string_view secret) {
  return !secret.empty() && std::all_of(secret.begin(), secret.end(), [](char c) {
    return c != ' ' && c != '*' && Clean(static_cast<unsigned char>(c));
  });
}

void CheckQuoted(std::string_view quoted, std::string_view secret) {
  if (!Traceable(secret)) return;
  Require(quoted.find(secret) == quoted.npos, "the secret in the log");
  for (std::size_t n = nimbel::text::kShortestPiece; n < secret.size(); ++n) {
    Require(!quoted.ends_with(secret.substr(0, n)), "a secret cut at the text's end in the log");
  }
}

void CheckLine(std::string_view line, const Event& e, std::string_view secret) {
  const std::size_t stamp = line.find(' ');
  Require(stamp != line.npos && stamp + 1 + e.text.size() <= line.size(),
          "a log line without its time, or shorter than its text");
  Require(std::all_of(line.begin(), line.end(),
                      [](char c) { return Clean(static_cast<unsigned char>(c)); }),
          "a control byte in the log");
  CheckQuoted(line.substr(stamp + 1 + e.text.size()), secret);
}

}  // namespace

// Input: the number of events (1 to 4), the secret's length, each event's text and quoted
// lengths; then the secret and the texts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  std::string_view rest = nimbel::fuzz::Rest(data, size, kHeader);
  const auto take = [&rest](std::size_t n) {
    const std::string_view piece = rest.substr(0, std::min(n, rest.size()));
    rest.remove_prefix(piece.size());
    return piece;
  };
  const std::string_view secret = take(data[1]);
  std::vector<Event> events(data[0] % kMostEvents + 1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].text = take(data[2 + 2 * i]);
    events[i].quoted = take(data[3 + 2 * i]);
  }
  const std::string& path = LogPath();
  {
    nimbel::runtime::LogFile log;
    Require(nimbel::runtime::OpenLog(log, path, secret), "harness: the log does not open");
    for (const Event& e : events) nimbel::runtime::LogEvent(&log, e.text, e.quoted);
    Require(log.error.ok(), "harness: writing the log failed");
  }
  const std::string written = ReadAll(path);
  ::unlink(path.c_str());
  std::string_view lines = written;
  for (const Event& e : events) {
    const std::size_t lf = lines.find('\n');
    Require(lf != lines.npos, "fewer lines than events");
    CheckLine(lines.substr(0, lf), e, secret);
    lines.remove_prefix(lf + 1);
  }
  Require(lines.empty(), "more lines than events");
  return 0;
}
