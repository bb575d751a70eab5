#include "table/index.hpp"

#include <algorithm>

namespace vesk::table {

Index build_index(const std::vector<peaks::Signature>& signatures) {
  Index index;

  // Size every list first so that filling it never reallocates.
  std::array<std::size_t, kBandLists> sizes{};
  for (const peaks::Signature& sig : signatures) {
    for (const peaks::Peak& p : sig.peaks) {
      if (p.band < kBandLists) ++sizes[p.band];
    }
  }
  for (std::size_t b = 0; b < kBandLists; ++b) index.lists[b].reserve(sizes[b]);

  for (std::size_t id = 0; id < signatures.size(); ++id) {
    for (const peaks::Peak& p : signatures[id].peaks) {
      if (p.band < kBandLists) index.lists[p.band].push_back(Posting{p.frame, static_cast<std::uint32_t>(id)});
    }
  }
  for (std::vector<Posting>& list : index.lists) std::sort(list.begin(), list.end());
  return index;
}

}  // namespace vesk::table
