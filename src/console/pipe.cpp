// The pipe colour code renderer.
#include "console/pipe.h"

#include "text/text.h"

namespace nimbel::console {
namespace {

// Turns bar codes into console calls in one pass over the text. PipeWrite gathers ordinary
// characters in Render's pending run, and ApplyCode tries the two characters after each bar.
// Colour changes and line ends flush that run first, so earlier text keeps its old colour and
// place.
constexpr char kBar = '|';
constexpr char kLiteralOn[] = {14, 15};
constexpr char kLiteralOff[] = {15, 14};

// One call's state: the pending run of plain characters and literal mode.
struct Render {
  Console& console;
  std::string pending;
  bool literal = false;

  void Flush() {
    if (pending.empty()) return;
    console.Write(pending);
    pending.clear();
  }
};

void ApplyColour(Render& r, int v) {
  r.Flush();
  if (v == 0) {
    r.console.SetBackground(0);
    r.console.SetForeground(7);
  } else if (v <= 15) {
    r.console.SetForeground(v);
  } else {
    // 16 to 31 set the background, and 24 to 31 repeat 16 to 23: both 20 and 28 give 4.
    r.console.SetBackground((v - 16) & 7);
  }
}

bool IsPair(std::string_view pair, const char (&expected)[2]) {
  return pair[0] == expected[0] && pair[1] == expected[1];
}

// Acts on the code whose pair is `pair`; false when the bar is an ordinary character.
bool ApplyCode(Render& r, std::string_view pair) {
  const text::NumberResult number = text::TextToNumber(pair);
  if (number.ok()) {
    // In literal mode a number is refused here, so its bar and digits are printed as text.
    if (r.literal || number.value < 0 || number.value > 31) return false;
    ApplyColour(r, number.value);
  } else if (IsPair(pair, kLiteralOff)) {
    r.literal = false;
  } else if (IsPair(pair, kLiteralOn)) {
    r.literal = true;
  } else if (pair == "cr" && !r.literal) {
    r.Flush();
    r.console.WriteLineEnd();
  } else {
    return false;
  }
  return true;
}

}  // namespace

void PipeWrite(Console& console, std::string_view text) {
  const std::string own = text::CutText(text);
  Render r{console, {}, false};
  r.pending.reserve(own.size());
  std::size_t i = 0;
  while (i < own.size()) {
    // Both characters must exist: "|07" passes at its bar, while "|0" at the end of the text
    // prints as it stands.
    const bool has_pair = own[i] == kBar && i + 2 < own.size();
    if (has_pair && ApplyCode(r, std::string_view(own).substr(i + 1, 2))) {
      i += 3;
    } else {
      // A refused bar is added alone, so the next character is examined afresh and may start a
      // code itself.
      r.pending += own[i++];
    }
  }
  r.Flush();
}

void PipeWriteLn(Console& console, std::string_view text) {
  PipeWrite(console, text);
  console.WriteLineEnd();
}

}  // namespace nimbel::console
