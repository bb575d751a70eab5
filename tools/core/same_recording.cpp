// SPDX-License-Identifier: MIT
#include "same_recording.hpp"

#include <cstdint>
#include <cstdlib>

#include "sharded_index.hpp"
#include "timeline.hpp"

namespace vesk::tool {

// Cuts the first signature into stretches and matches each against an index holding only the
// second. A stretch holds when its best row's offset cancels its start to within one window and
// its score reaches a fifth of its peaks; nine tenths of the checked stretches must hold. Lengths
// may differ by 2%, or two windows if that is more.
bool same_recording(const peaks::Signature& a, const peaks::Signature& b) {
  const std::int64_t fa = a.frames, fb = b.frames;
  const std::int64_t slack = std::max<std::int64_t>(2, std::max(fa, fb) / 50);
  if (std::llabs(fa - fb) > slack || a.peaks.empty() || b.peaks.empty()) return false;
  ShardedIndex other(1);
  other.add(b);
  std::size_t checked = 0, held = 0;
  for (std::uint32_t start = 0; start < a.frames; start += kSameStretch) {
    const peaks::Signature part = slice(a, start, kSameStretch);
    if (part.peaks.size() < 20) continue;  // near silence says nothing
    ++checked;
    const std::vector<Row> rows = other.match(part);
    if (rows.empty()) continue;
    const bool in_time = std::llabs(rows[0].offset + static_cast<std::int64_t>(start)) <= 1;
    const bool enough = static_cast<double>(rows[0].score) >= kSameVoteShare * static_cast<double>(part.peaks.size());
    if (in_time && enough) ++held;
  }
  // A stretch or two may differ (a click, a fade cut short).
  return checked > 0 && held * 10 >= checked * 9;
}

}  // namespace vesk::tool
