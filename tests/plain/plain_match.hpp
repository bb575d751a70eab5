// SPDX-License-Identifier: MIT
// A plain, step-by-step version of offset voting and ranking over a map of
// maps, used as the oracle for the library's flat vote table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "peaks/peaks.hpp"
#include "table/index.hpp"
#include "table/match.hpp"

namespace plain {

// Each query peak votes, for every posting in its band's list, for that posting's id at the frame
// difference. Each id's votes then become one Match, so ids without a shared band are left out.
inline std::vector<vesk::table::Match> match_signature(const vesk::peaks::Signature& query,
                                                       const vesk::table::Index& index) {
  std::map<std::uint32_t, std::map<std::int64_t, std::uint32_t>> votes;
  for (const vesk::peaks::Peak& q : query.peaks) {
    if (q.band >= index.lists.size()) continue;
    for (const vesk::table::Posting& p : index.lists[q.band]) {
      // Both frames are widened first, so query frame 2 against posting frame 5 gives -3 instead
      // of wrapping.
      const std::int64_t offset = static_cast<std::int64_t>(q.frame) - static_cast<std::int64_t>(p.frame);
      votes[p.id][offset] += 1;
    }
  }

  std::vector<vesk::table::Match> out;
  out.reserve(votes.size());
  for (const auto& [id, counts] : votes) {
    auto best = counts.begin();
    std::uint32_t total = 0;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      // Offsets ascend and the test is strict, so on equal counts the smallest offset stays.
      if (it->second > best->second) best = it;
      total += it->second;
    }
    std::uint32_t score = 0;
    // Counts {6: 2, 7: 5, 9: 4} give offset 7, score 2 + 5 = 7 and total 11.
    for (std::int64_t d = -1; d <= 1; ++d) {
      const auto it = counts.find(best->first + d);
      if (it != counts.end()) score += it->second;
    }
    out.push_back(vesk::table::Match{best->first, id, score, total});
  }
  std::stable_sort(out.begin(), out.end(), [](const vesk::table::Match& a, const vesk::table::Match& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });
  return out;
}

}  // namespace plain
