// SPDX-License-Identifier: MIT
#include "table/index.hpp"

#include <algorithm>

namespace vesk::table {
namespace {

// Filing in id order, and within a signature in frame order, already orders
// each list by id among equal frames; what remains is a stable sort by frame.
// A counting sort does it in one pass when the frame range is small next to
// the number of postings (the usual case: window numbers of real clips);
// otherwise each list is sorted by comparison.
constexpr std::size_t kCountingSlack = std::size_t{1} << 20;

Index build_by_comparison(const std::vector<peaks::Signature>& signatures,
                          const std::array<std::size_t, kBandLists>& sizes) {
  Index index;
  for (std::size_t b = 0; b < kBandLists; ++b) index.lists[b].reserve(sizes[b]);
  for (std::size_t id = 0; id < signatures.size(); ++id) {
    for (const peaks::Peak& p : signatures[id].peaks) {
      if (p.band < kBandLists) index.lists[p.band].push_back(Posting{p.frame, static_cast<std::uint32_t>(id)});
    }
  }
  for (std::vector<Posting>& list : index.lists) std::sort(list.begin(), list.end());
  return index;
}

// Every posting goes straight to its final place: the cursor of (band, frame)
// starts after all postings of that band with smaller frames.
Index build_by_counting(const std::vector<peaks::Signature>& signatures,
                        const std::array<std::size_t, kBandLists>& sizes, std::uint32_t max_frame,
                        const std::array<std::size_t, kBandLists>& slot, std::size_t used) {
  const std::size_t width = std::size_t{max_frame} + 1;
  std::vector<std::size_t> cursor(used * width, 0);
  for (const peaks::Signature& sig : signatures) {
    for (const peaks::Peak& p : sig.peaks) {
      if (p.band < kBandLists) ++cursor[slot[p.band] * width + p.frame];
    }
  }
  for (std::size_t s = 0; s < used; ++s) {
    std::size_t next = 0;
    for (std::size_t f = 0; f < width; ++f) {
      const std::size_t count = cursor[s * width + f];
      cursor[s * width + f] = next;
      next += count;
    }
  }

  Index index;
  for (std::size_t b = 0; b < kBandLists; ++b) index.lists[b].resize(sizes[b]);
  for (std::size_t id = 0; id < signatures.size(); ++id) {
    for (const peaks::Peak& p : signatures[id].peaks) {
      if (p.band >= kBandLists) continue;
      const std::size_t at = cursor[slot[p.band] * width + p.frame]++;
      index.lists[p.band][at] = Posting{p.frame, static_cast<std::uint32_t>(id)};
    }
  }
  return index;
}

}  // namespace

Index build_index(const std::vector<peaks::Signature>& signatures) {
  std::array<std::size_t, kBandLists> sizes{};
  std::size_t total = 0;
  std::uint32_t max_frame = 0;
  for (const peaks::Signature& sig : signatures) {
    for (const peaks::Peak& p : sig.peaks) {
      if (p.band >= kBandLists) continue;
      ++sizes[p.band];
      ++total;
      max_frame = std::max(max_frame, p.frame);
    }
  }

  // Dense numbering of the bands that hold postings.
  std::array<std::size_t, kBandLists> slot{};
  std::size_t used = 0;
  for (std::size_t b = 0; b < kBandLists; ++b) {
    if (sizes[b] != 0) slot[b] = used++;
  }
  const std::size_t width = std::size_t{max_frame} + 1;
  if (used != 0 && width <= (total + kCountingSlack) / used) {
    return build_by_counting(signatures, sizes, max_frame, slot, used);
  }
  return build_by_comparison(signatures, sizes);
}

}  // namespace vesk::table
