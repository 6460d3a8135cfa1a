// The settings table against the documents that list its keys: each names every key, no other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings_table.h"

namespace nimbel::app {
namespace {

using Keys = std::set<std::string>;

const std::filesystem::path kSource = NIMBEL_SOURCE_DIR;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The leading run of lower-case letters of `s`.
std::string LeadingWord(std::string_view s) {
  std::size_t n = 0;
  // Lower-case letters, and digits after the first ("utf8").
  while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (n > 0 && s[n] >= '0' && s[n] <= '9')))
    ++n;
  return std::string(s.substr(0, n));
}

// The lines of `text` after the line `first` and before the line `last` (or the end).
std::vector<std::string> LinesBetween(const std::string& text, std::string_view first,
                                      std::string_view last) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  bool inside = first.empty();
  for (std::string line; std::getline(in, line);) {
    if (inside && line == last) break;
    if (inside) lines.push_back(line);
    inside = inside || line == first;
  }
  return lines;
}

// README: the rows "| `key` | meaning |" of the table headed "| Key | Meaning |".
Keys ReadmeKeys() {
  Keys keys;
  for (const auto& line : LinesBetween(ReadText(kSource / "README.md"), "| Key | Meaning |", "")) {
    if (line.starts_with("| `")) keys.insert(LeadingWord(std::string_view(line).substr(3)));
  }
  return keys;
}

// The manual: in its section "Keys", each entry starts with the key indented by two spaces.
Keys ManualKeys() {
  Keys keys;
  for (const auto& line : LinesBetween(ReadText(kSource / "nimbel.doc"), "Keys", "Messages")) {
    if (line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      keys.insert(LeadingWord(std::string_view(line).substr(2)));
    }
  }
  return keys;
}

// The sample: each key on a line of its own, live or commented out with "; ", its value
// starting in column 13 or later; no prose line has a first word that long.
Keys SampleKeys() {
  Keys keys;
  for (const auto& line : LinesBetween(ReadText(kSource / "nimbel.cfg.sample"), "", "\x1a")) {
    const std::size_t start = line.starts_with("; ") ? 2 : 0;
    const std::string key = LeadingWord(std::string_view(line).substr(start));
    const std::size_t value = line.find_first_not_of(' ', start + key.size());
    if (!key.empty() && value != line.npos && value > start + key.size() && value >= 12) {
      keys.insert(key);
    }
  }
  return keys;
}

// The man page: ".TP" then ".B key" (perhaps with a value after the key).
Keys ManPageKeys(const std::filesystem::path& path) {
  Keys keys;
  std::string previous;
  for (const auto& line : LinesBetween(ReadText(path), "", "\x1a")) {
    if (previous == ".TP" && line.starts_with(".B ")) {
      const std::string key = LeadingWord(std::string_view(line).substr(3));
      if (!key.empty() && (line.size() == 3 + key.size() || line[3 + key.size()] == ' ')) {
        keys.insert(key);
      }
    }
    previous = line;
  }
  return keys;
}

Keys TableKeys() {
  Keys keys;
  for (const Setting& setting : SettingsTable()) keys.insert(std::string(setting.name));
  return keys;
}

TEST(SettingsTable, RowsAreUsable) {
  Keys seen;
  for (const Setting& setting : SettingsTable()) {
    EXPECT_EQ(LeadingWord(setting.name), setting.name) << "a key is one lower-case word";
    EXPECT_TRUE(seen.insert(std::string(setting.name)).second) << setting.name << " twice";
    EXPECT_FALSE(setting.help.empty()) << setting.name;
    EXPECT_EQ(FindSetting(setting.name), &setting);
    if (KindOf(setting) == SettingKind::kNumber) {
      const auto& number = std::get<NumberField>(setting.field);
      EXPECT_LE(number.low, number.high) << setting.name;
    }
  }
  EXPECT_EQ(FindSetting("PopServer"), FindSetting("popserver"));
  EXPECT_EQ(FindSetting("rem"), nullptr);
}

TEST(SettingsTable, EachDocumentNamesEveryKeyAndNoOther) {
  const Keys table = TableKeys();
  EXPECT_EQ(ReadmeKeys(), table) << "README.md's key table";
  EXPECT_EQ(ManualKeys(), table) << "nimbel.doc's section Keys";
  EXPECT_EQ(SampleKeys(), table) << "nimbel.cfg.sample";
  const auto man_page = kSource / "man" / "nimbel.cfg.5";
  if (std::filesystem::exists(man_page)) {
    EXPECT_EQ(ManPageKeys(man_page), table) << man_page;
  }
}

}  // namespace
}  // namespace nimbel::app
