// Id lists from and to plain vectors, for the tests of the state file and the new messages.
#pragma once

#include <string>
#include <vector>

#include "state/uid_state.h"

namespace nimbel::state {

inline IdList Ids(const std::vector<std::string>& ids) {
  IdList list;
  for (const auto& id : ids) AddId(list, id);
  return list;
}

inline std::vector<std::string> Listed(const IdList& list) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < list.starts.size(); ++i) ids.emplace_back(IdAt(list, i));
  return ids;
}

}  // namespace nimbel::state
