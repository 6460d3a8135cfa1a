// Fuzz target: LearnCapabilities (CAPA, ReadList, TakeCapability) on any server bytes, against
// a reference reading: PIPELINING is set exactly when a whole line's first word is PIPELINING
// (any case), and the SASL names are the upper-cased words of the SASL lines, none empty and
// none holding a blank. A reply other than +OK lists nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/feed.h"
#include "fuzz/recorder.h"
#include "retrieval/capa.h"
#include "retrieval/dialogue.h"

namespace {

using nimbel::fuzz::Require;

// A line whose LF lies this far or further from its start reaches the list in pieces.
constexpr std::size_t kWholeLine = nimbel::net::kLineBufferSize - 1;
constexpr std::size_t kMaxStream = 60000;

struct Expected {
  bool listed = false;
  bool pipelining = false;
  std::vector<std::string> sasl;
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return out;
}

// A byte 0xFF and a count n stand for (n + 1) * 32 letters 'x': lines past the line buffer.
std::string Expand(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size() && out.size() < kMaxStream; ++i) {
    if (in[i] == '\xff' && i + 1 < in.size()) {
      out.append((static_cast<std::uint8_t>(in[++i]) + 1u) * 32u, 'x');
    } else {
      out += in[i];
    }
  }
  out.resize(std::min(out.size(), kMaxStream));
  return out;
}

void Take(std::string_view line, Expected& e) {
  const std::size_t space = line.find(' ');
  const std::string first = Upper(line.substr(0, space));
  e.pipelining = e.pipelining || first == "PIPELINING";
  if (first != "SASL" || space == line.npos) return;
  for (std::string_view rest = line.substr(space + 1); !rest.empty();) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) e.sasl.push_back(Upper(rest.substr(0, end)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
}

Expected Reference(std::string_view s) {
  Expected e;
  const std::size_t first_lf = s.find('\n');
  if (first_lf == s.npos) return e;
  std::string reply(s.substr(0, first_lf));
  std::erase(reply, '\r');
  if (!reply.starts_with("+OK")) return e;
  e.listed = true;
  s.remove_prefix(first_lf + 1);
  // Lines end at a LF, a CR before it with it; an unended rest and long lines are not whole.
  for (std::size_t lf = s.find('\n'); lf != s.npos; lf = s.find('\n')) {
    std::string_view line = s.substr(0, lf);
    s.remove_prefix(lf + 1);
    if (lf >= kWholeLine) continue;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == ".") break;
    Take(line, e);
  }
  return e;
}

bool GoodName(std::string_view name) {
  return !name.empty() && name.find(' ') == name.npos && Upper(name) == name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string stream = Expand(nimbel::fuzz::Rest(data, size, 0));
  nimbel::fuzz::Wire wire = nimbel::fuzz::MakeWire(stream);
  const nimbel::retrieval::Options options{.pipelining = true};
  nimbel::fuzz::Recorder events;
  nimbel::retrieval::Dialogue d{
      .options = options, .events = events, .connection = std::move(wire.client)};
  nimbel::retrieval::LearnCapabilities(d, nimbel::retrieval::CapaStage::kGreeting);

  const Expected want = Reference(stream);
  Require(nimbel::fuzz::Sent(wire) == "CAPA\r\n", "something besides CAPA was sent");
  Require(d.capa.listed == want.listed, "a list taken from a reply other than +OK, or none");
  Require(d.capa.pipelining == want.pipelining,
          "PIPELINING differs from the whole lines' first words");
  Require(std::all_of(d.capa.sasl.begin(), d.capa.sasl.end(), GoodName),
          "a SASL name empty, holding a blank, or not upper case");
  Require(d.capa.sasl == want.sasl, "the SASL names differ from the reference's");
  return 0;
}
