// The configuration keys, each declared once: its name, kind, default, help and its field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/settings.h"

namespace nimbel::app {

// A value as written, to a field of the record.
using TextField = std::string Settings::*;
// True only for "yes" in any letter case; any other value, an empty one included, is false.
using FlagField = bool Settings::*;

// A number in [low, high]; anything else stops the program with the range message, which
// calls the value `what` ("a port").
struct NumberField {
  std::uint16_t Settings::*field;
  std::int32_t low;
  std::int32_t high;
  std::string_view what;
};

// A value read as a word of the key's own table into its typed field: `store` returns the
// message for a value the key cannot take, empty when it took it.
struct WordField {
  std::string (*store)(std::string_view value, Settings& settings);
};

enum class SettingKind { kText, kFlag, kNumber, kWord };

struct Setting {
  std::string_view name;  // in lower case; matched without regard to case
  std::variant<TextField, FlagField, NumberField, WordField> field;
  std::string_view fallback;  // the default as the manual states it; empty: none
  std::string_view help;      // one line
  std::string_view missing;   // a required key's "not defined" reason; empty: optional
};

// Every key, in the order of the "not defined" check.
[[nodiscard]] std::span<const Setting> SettingsTable();

// The row of `name` in any letter case; nullptr for a word that is no key.
[[nodiscard]] const Setting* FindSetting(std::string_view name);

[[nodiscard]] SettingKind KindOf(const Setting& setting);

}  // namespace nimbel::app
