// CAPA: the server's list of capabilities, read like any reply that ends in a "." line.
#include "retrieval/capa.h"

#include <string>

#include "retrieval/reply.h"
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

void LearnCapabilities(Dialogue& d) {
  // The list tells whether to pipeline, and which SASL mechanisms the server offers.
  if (!d.options.pipelining && d.options.auth == AuthMethod::kUser) return;
  d.capa = {};
  if (Command(d, "CAPA") != Answer::kOk) return;
  Capabilities capa{.listed = true};
  const ListTaker taker{.line = [&capa](std::string_view text, ListLine kind) {
    if (kind == ListLine::kWhole) TakeCapability(text, capa);
    return true;
  }};
  // A list the connection cut short still tells what it got to.
  static_cast<void>(ReadList(d.connection, d.line, taker));
  d.capa = std::move(capa);
}

}  // namespace nimbel::retrieval
