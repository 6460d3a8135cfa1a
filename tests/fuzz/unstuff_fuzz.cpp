// Fuzz target: the deliveries that un-stuff (Maildir, mbox), fed as the dialogue feeds them: a
// message of any bytes, dot-stuffed as a server sends it and ended by ".", read by ReadList
// with or without the fast path. A reader of the written file gets the message back: Maildir
// its lines with LF ends; mbox the same once its From line and one ">" of each quoted From line
// are taken off, every message apart from the text before it. A message cut short leaves
// the mailbox as it was.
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

#include "delivery/delivery.h"
#include "fuzz/check.h"
#include "fuzz/feed.h"
#include "retrieval/reply.h"

namespace {

using nimbel::delivery::DeliveryKind;
using nimbel::fuzz::Require;
namespace fs = std::filesystem;

constexpr std::size_t kHeader = 4;
// What an mbox may hold before the message: nothing, ended lines, or a last line without its end.
constexpr std::string_view kBefore[] = {"", "From a@b Thu Dec 24 09:15:02 2026\nold\n\n",
                                        "From a@b Thu Dec 24 09:15:02 2026\nold"};

const fs::path& Scratch() {
  static const fs::path dir = [] {
    std::string d = (fs::temp_directory_path() / "nimbel-fuzz-unstuff-XXXXXX").string();
    Require(::mkdtemp(d.data()) != nullptr, "harness: mkdtemp");
    static const std::string kept = d;
    std::atexit([] { fs::remove_all(kept); });
    return fs::path(d);
  }();
  return dir;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The message's lines: each ends at a LF, a CR before it belonging to the line end.
std::vector<std::string> LinesOf(std::string_view message) {
  std::vector<std::string> lines;
  while (!message.empty()) {
    const std::size_t lf = message.find('\n');
    std::string line(message.substr(0, lf));
    if (lf != message.npos && line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    message.remove_prefix(lf == message.npos ? message.size() : lf + 1);
  }
  return lines;
}

// As a server sends it: CR LF ends, a "." before each line that begins with one, then ".".
std::string Stuffed(const std::vector<std::string>& lines) {
  std::string wire;
  for (const std::string& line : lines) {
    if (line.starts_with('.')) wire += '.';
    wire.append(line).append("\r\n");
  }
  return wire + ".\r\n";
}

// The text as the dialogue hands it over: runs of whole CR LF lines (fast path), lines, and
// pieces of long ones. Whether the "." line came.
bool Deliver(nimbel::delivery::Delivery& d, std::string_view wire, bool fast_path) {
  using nimbel::retrieval::ListLine;
  nimbel::net::Connection c = nimbel::fuzz::HeldBytes(wire);
  nimbel::net::LineBuffer line;
  nimbel::retrieval::ListTaker taker{.line = [&d](std::string_view text, ListLine kind) {
    const auto end = kind == ListLine::kPiece ? nimbel::delivery::LineEnd::kNone
                                              : nimbel::delivery::LineEnd::kCrLf;
    return nimbel::delivery::DeliverText(d, text, end).ok();
  }};
  if (fast_path) {
    taker.run = [&d](std::span<const char> bytes) {
      const std::string_view text(bytes.data(), bytes.size());
      return nimbel::delivery::DeliverText(d, text, nimbel::delivery::LineEnd::kNone).ok();
    };
  }
  return nimbel::retrieval::ReadList(c, line, taker) == nimbel::retrieval::ListEnd::kEnded;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');
  return text;
}

bool QuotedFrom(std::string_view line) {
  const std::size_t quotes = line.find_first_not_of('>');
  return quotes != 0 && quotes != line.npos && line.substr(quotes).starts_with("From ");
}

// The message an mbox reader finds after `before`: past its From line, up to the empty line
// that ends it, one ">" off each quoted From line; no other line may begin a message.
void CheckMbox(std::string_view file, std::string_view before,
               const std::vector<std::string>& lines) {
  Require(file.starts_with(before), "the mbox lost what it held before");
  file.remove_prefix(before.size());
  if (!before.empty() && !before.ends_with('\n')) {
    Require(file.starts_with("\n\n"), "the message glued to the mbox's last line");
    file.remove_prefix(2);
  }
  Require(file.starts_with("From ") && file.find('\n') != file.npos, "no From line");
  file.remove_prefix(file.find('\n') + 1);
  Require(file.ends_with('\n'), "no empty line after the message");
  file.remove_suffix(1);
  std::vector<std::string> got;
  while (!file.empty()) {
    const std::size_t lf = file.find('\n');
    Require(lf != file.npos, "an mbox line without its end");
    std::string line(file.substr(0, lf));
    Require(!line.starts_with("From "), "a message line that begins a message");
    if (QuotedFrom(line)) line.erase(0, 1);
    got.push_back(std::move(line));
    file.remove_prefix(lf + 1);
  }
  Require(got == lines, "the mbox gives back another message");
}

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

void CheckMaildir(const fs::path& dir, bool whole, const std::vector<std::string>& lines) {
  Require(FilesIn(dir / "tmp").empty(), "a file left in the Maildir's tmp/");
  const std::vector<fs::path> delivered = FilesIn(dir / "new");
  Require(delivered.size() == (whole ? 1u : 0u), "not one file in new/ for a whole message");
  if (whole) Require(ReadAll(delivered[0]) == Joined(lines), "the Maildir file is another message");
  for (const fs::path& p : delivered) fs::remove(p);
}

}  // namespace

// Input: the kind (bit 0: mbox), the fast path (bit 1), what the mbox held (bits 2-3), whether
// the text is cut short (bit 4); two bytes of where it is cut; one unused; then the message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const bool mbox = (data[0] & 1) != 0;
  const std::string_view before = kBefore[(data[0] >> 2 & 3) % std::size(kBefore)];
  const std::vector<std::string> lines = LinesOf(nimbel::fuzz::Rest(data, size, kHeader));
  std::string wire = Stuffed(lines);
  if ((data[0] & 16) != 0)
    wire.resize(static_cast<std::size_t>(data[1] | data[2] << 8) % wire.size());

  const fs::path target = Scratch() / (mbox ? "mbox" : "maildir");
  if (mbox) WriteAll(target, before);
  nimbel::delivery::Delivery d{.choice = {mbox ? DeliveryKind::kMbox : DeliveryKind::kMaildir},
                               .target = target.string()};
  Require(nimbel::delivery::OpenDelivery(d).ok(), "harness: the mailbox does not open");
  Require(nimbel::delivery::BeginMessage(d).ok(), "harness: the message does not begin");
  const bool ended = Deliver(d, wire, (data[0] & 2) != 0);
  const nimbel::delivery::MessageEnd end = nimbel::delivery::EndMessage(d, ended);
  Require(nimbel::delivery::CloseDelivery(d).ok(), "harness: the mailbox does not close");
  const bool whole = (data[0] & 16) == 0;
  Require(end == (whole ? nimbel::delivery::MessageEnd::kDelivered
                        : nimbel::delivery::MessageEnd::kIncomplete),
          "a whole message not delivered, or one cut short delivered");
  if (!mbox) {
    CheckMaildir(target, whole, lines);
    return 0;
  }
  const std::string file = ReadAll(target);
  if (whole) {
    CheckMbox(file, before, lines);
  } else {
    Require(file == before, "a message cut short left something in the mbox");
  }
  return 0;
}
