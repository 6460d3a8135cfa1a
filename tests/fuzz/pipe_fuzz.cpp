// Fuzz target: PipeWrite and PipeWriteLn on the screen model, against a small interpreter of
// the code table that predicts every console call and the colour of every character shown.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/pipe.h"
#include "console/screen_model.h"
#include "fuzz/check.h"

namespace {

using nimbel::console::Attribute;
using nimbel::console::CursorPosition;
using nimbel::console::kModelColumns;
using nimbel::console::kModelRows;
using nimbel::console::ScreenModel;
using nimbel::fuzz::Require;

constexpr std::size_t kTextLimit = 255;
constexpr std::size_t kHeader = 5;

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

std::optional<int> HexValue(char c) {
  if (IsDecimal(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return {};
}

// The value of a pair that reads as a number: two digits, blank/plus/minus and a digit, or
// a dollar sign and a hexadecimal digit.
std::optional<int> PairNumber(char a, char b) {
  if (a == '$') return HexValue(b);
  if (!IsDecimal(b)) return {};
  const int digit = b - '0';
  if (IsDecimal(a)) return (a - '0') * 10 + digit;
  if (a == ' ' || a == '+') return digit;
  if (a == '-') return -digit;
  return {};
}

// What the console should see: its calls in the model's notation, and each character
// passed to Write with the attribute it must be written in.
struct Prediction {
  Attribute attr;
  std::vector<std::string> operations;
  std::string shown;
  std::vector<Attribute> shown_attrs;
};

void Flush(std::string& run, Prediction& p) {
  if (run.empty()) return;
  p.operations.push_back("Write(" + run + ")");
  p.shown += run;
  p.shown_attrs.insert(p.shown_attrs.end(), run.size(), p.attr);
  run.clear();
}

void Colour(int v, Prediction& p) {
  if (v == 0) {
    p.operations.insert(p.operations.end(), {"Bg(0)", "Fg(7)"});
    p.attr = {7, 0, false};
  } else if (v <= 15) {
    p.operations.push_back("Fg(" + std::to_string(v) + ")");
    p.attr.fg = v;
    p.attr.blink = false;
  } else {
    p.attr.bg = (v - 16) % 8;
    p.operations.push_back("Bg(" + std::to_string(p.attr.bg) + ")");
  }
}

// Acts on a bar whose pair is `a`, `b`; false when the bar is an ordinary character.
bool Code(char a, char b, bool& literal, std::string& run, Prediction& p) {
  if (const auto v = PairNumber(a, b)) {
    if (literal || *v < 0 || *v > 31) return false;
    Flush(run, p);
    Colour(*v, p);
  } else if (a == 15 && b == 14) {
    literal = false;
  } else if (a == 14 && b == 15) {
    literal = true;
  } else if (a == 'c' && b == 'r' && !literal) {
    Flush(run, p);
    p.operations.push_back("LineEnd");
  } else {
    return false;
  }
  return true;
}

void Predict(std::string_view text, bool line_end, Prediction& p) {
  text = text.substr(0, kTextLimit);
  std::string run;
  bool literal = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '|' && i + 2 < text.size() && Code(text[i + 1], text[i + 2], literal, run, p)) {
      i += 3;
      continue;
    }
    run += text[i++];
  }
  Flush(run, p);
  if (line_end) p.operations.push_back("LineEnd");
}

// The model's calls after the first `skip`, with backgrounds as the console keeps them.
std::vector<std::string> Observed(const ScreenModel& model, std::size_t skip) {
  std::vector<std::string> ops(model.operations().begin() + static_cast<std::ptrdiff_t>(skip),
                               model.operations().end());
  for (std::string& op : ops) {
    if (op.starts_with("Bg(")) op = "Bg(" + std::to_string(std::stoi(op.substr(3)) % 8) + ")";
  }
  return ops;
}

bool OnScreen(CursorPosition c) {
  return c.column >= 1 && c.column <= kModelColumns && c.row >= 1 && c.row <= kModelRows;
}

bool HasActingControl(std::string_view s) { return s.find_first_of("\r\n\b\a") != s.npos; }

// When everything shown stayed on the starting row (no line end, no wrap), each character
// stands in its cell in the colours in force where it stood in the text.
void CheckCells(const ScreenModel& model, CursorPosition start, const Prediction& p) {
  for (const std::string& op : p.operations) {
    if (op == "LineEnd") return;
  }
  const auto last_column = static_cast<std::size_t>(start.column) - 1 + p.shown.size();
  if (HasActingControl(p.shown) || last_column >= kModelColumns) return;
  for (std::size_t k = 0; k < p.shown.size(); ++k) {
    const auto& cell = model.cell(start.column + static_cast<int>(k), start.row);
    Require(cell.ch == p.shown[k], "a character shown is not the one of the text");
    Require(cell.attr == p.shown_attrs[k], "a character shown in the wrong colours");
  }
}

}  // namespace

// Input: start attribute, start column, start row, length of the first text, flags (bit 0/1:
// the first/second call is PipeWriteLn); then the first text and the second.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const Attribute start_attr{data[0] & 15, (data[0] >> 4) & 7, (data[0] & 128) != 0};
  const CursorPosition start{data[1] % kModelColumns + 1, data[2] % kModelRows + 1};
  const std::string_view rest(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
  const std::size_t first_length = std::min<std::size_t>(data[3], rest.size());
  const std::string_view texts[] = {rest.substr(0, first_length), rest.substr(first_length)};
  const bool line_end[] = {(data[4] & 1) != 0, (data[4] & 2) != 0};

  ScreenModel model(start_attr);
  model.MoveCursor(start.column, start.row);
  const std::size_t setup_ops = model.operations().size();
  Prediction p{start_attr, {}, {}, {}};
  for (int call = 0; call < 2; ++call) {
    if (line_end[call]) {
      nimbel::console::PipeWriteLn(model, texts[call]);
    } else {
      nimbel::console::PipeWrite(model, texts[call]);
    }
    Predict(texts[call], line_end[call], p);
    Require(OnScreen(model.cursor()), "the cursor left the screen");
  }
  Require(Observed(model, setup_ops) == p.operations,
          "console calls differ from the code table's (runs, colours, line ends)");
  Require(model.attribute() == p.attr, "colours after the texts differ from the last code's");
  CheckCells(model, start, p);
  return 0;
}
