// A table of the words that name the values of an enum, read in both directions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "text/strings.h"

namespace nimbel::text {

template <class E>
struct Named {
  std::string_view word;
  E value;
};

// The value `word` names, in any letter case; nullopt when no row names it.
template <class E, std::size_t N>
[[nodiscard]] std::optional<E> ValueNamed(const std::array<Named<E>, N>& rows,
                                          std::string_view word) {
  for (const auto& row : rows) {
    if (EqualNoCase(row.word, word)) return row.value;
  }
  return std::nullopt;
}

// The word of `value`: the first row's that names it; empty when none does.
template <class E, std::size_t N>
[[nodiscard]] std::string_view WordOf(const std::array<Named<E>, N>& rows, E value) {
  const auto* row = std::find_if(rows.begin(), rows.end(),
                                 [value](const Named<E>& r) { return r.value == value; });
  return row == rows.end() ? std::string_view{} : row->word;
}

}  // namespace nimbel::text
