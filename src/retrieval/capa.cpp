// CAPA: the server's list of capabilities, read like any reply that ends in a "." line.
#include "retrieval/capa.h"

#include <string>
#include <vector>

#include "retrieval/reply.h"
#include "text/mask.h"
#include "text/strings.h"

namespace nimbel::retrieval {

void TakeCapability(std::string_view line, Capabilities& capa) {
  std::string rest(line);
  const std::string name = text::TakeToken(' ', rest);
  if (text::EqualNoCase(name, "PIPELINING")) capa.pipelining = true;
  if (text::EqualNoCase(name, "UTF8")) capa.utf8 = true;
  if (!text::EqualNoCase(name, "SASL")) return;
  for (std::string word = text::TakeToken(' ', rest); !word.empty() || !rest.empty();
       word = text::TakeToken(' ', rest)) {
    if (!word.empty()) capa.sasl.push_back(text::UpperCaseText(word));
  }
}

void LearnCapabilities(Dialogue& d, CapaStage stage) {
  // The list tells whether to pipeline, and which SASL mechanisms the server offers.
  const Options& o = d.options;
  const bool asked = o.pipelining || o.auth != AuthMethod::kUser;
  const bool taken = asked && (stage != CapaStage::kLogin || (o.pipelining && !d.capa.pipelining));
  if (!taken && d.mode != Mode::kCheck) return;
  if (taken) d.capa = {};
  Capabilities capa;
  std::vector<std::string> lines;
  if (Command(d, "CAPA") == Answer::kOk) {
    capa.listed = true;
    const ListTaker taker{.line = [&](std::string_view text, ListLine kind) {
      if (kind == ListLine::kWhole) TakeCapability(text, capa);
      if (kind != ListLine::kEnd) lines.emplace_back(text);
      return true;
    }};
    // A list the connection cut short still tells what it got to.
    static_cast<void>(ReadList(d.connection, d.line, taker));
  }
  const std::string reply = capa.listed ? "" : text::MaskSecrets(d.line.text(), d.secrets);
  d.events.Listed({.stage = stage, .listed = capa.listed, .lines = lines, .reply = reply});
  if (taken) d.capa = std::move(capa);
}

}  // namespace nimbel::retrieval
