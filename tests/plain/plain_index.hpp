// SPDX-License-Identifier: MIT
// The band table built the plain way: file every posting, then sort each list.
#pragma once

#include <algorithm>
#include <vector>

#include "table/index.hpp"

namespace plain {

inline vesk::table::Index build_index(const std::vector<vesk::peaks::Signature>& signatures) {
  vesk::table::Index index;
  for (std::size_t id = 0; id < signatures.size(); ++id)
    for (const vesk::peaks::Peak& p : signatures[id].peaks)
      if (p.band < 257) index.lists[p.band].push_back({p.frame, static_cast<std::uint32_t>(id)});
  for (auto& list : index.lists) std::sort(list.begin(), list.end());
  return index;
}

}  // namespace plain
