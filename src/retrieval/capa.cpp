// CAPA: the server's list of capabilities, read like a message's text up to its "." line.
#include "retrieval/capa.h"

#include <string>

#include "net/connection.h"
#include "text/strings.h"

namespace nimbel::retrieval {
namespace {

// Reads the list's lines up to "." (or the connection's end); true when PIPELINING was among them.
bool ReadCapabilityList(Dialogue& d) {
  bool listed = false;
  bool continuing = false;  // the last piece had no line end yet
  for (;;) {
    const net::LineResult result = net::ReceiveLine(d.connection, d.line);
    if (result == net::LineResult::kClosed) return listed;
    if (result == net::LineResult::kNotYet) {
      (void)net::WaitReadable(d.connection);  // a silent server marks the connection closed
      continue;
    }
    const bool whole = !continuing && !d.line.continues;
    continuing = d.line.continues;
    if (whole && d.line.text() == ".") return listed;
    if (whole && ListsPipelining(d.line.text())) listed = true;
  }
}

}  // namespace

bool ListsPipelining(std::string_view line) {
  std::string rest(line);
  return text::EqualNoCase(text::TakeToken(' ', rest), "PIPELINING");
}

void LearnCapabilities(Dialogue& d) {
  if (!d.session.settings.pipelining) return;
  // What was listed before STLS no longer holds once the connection is secured.
  d.pipelining = false;
  d.session.console.Flush();
  if (Command(d, "CAPA") == Answer::kOk) d.pipelining = ReadCapabilityList(d);
}

}  // namespace nimbel::retrieval
