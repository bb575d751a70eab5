// SPDX-License-Identifier: MIT
#include "hit_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "reference/voices.hpp"

namespace vesk::tool {
namespace {

// Hits as the monitor meets them (ids in a range, alignments either side of
// zero, repeats) and at the extremes of both halves of the word; sizes on
// both sides of the switch to the radix passes.
TEST(HitSort, EqualsAComparisonSort) {
  struct Case {
    const char* what;
    std::uint32_t id_from, id_span;
    std::int64_t al_from, al_span;
  };
  const Case cases[] = {
      {"a block of a long recording", 0, 10000, -9000, 33000},
      {"one reference", 7, 1, -50, 100},
      {"one alignment", 0, 300, 12, 1},
      {"every id bit", 0, UINT32_MAX, -5, 10},
      {"every alignment bit", 3, 5, -(std::int64_t{1} << 31), std::int64_t{1} << 32},
  };
  reference::SplitMix64 rng{17};
  std::vector<std::uint64_t> scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::size_t n : std::vector<std::size_t>{0, 1, 255, 256, 257, 3000, 20000}) {
      SCOPED_TRACE(n);
      std::vector<std::uint64_t> hits;
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && rng.next() % 4 == 0) {
          hits.push_back(hits[static_cast<std::size_t>(rng.next() % i)]);  // a repeat
          continue;
        }
        const auto id = static_cast<std::uint32_t>(c.id_from + rng.next() % c.id_span);
        const std::int64_t al =
            c.al_from + static_cast<std::int64_t>(rng.next() % static_cast<std::uint64_t>(c.al_span));
        hits.push_back(std::uint64_t{id} << 32 | static_cast<std::uint32_t>(al + (std::int64_t{1} << 31)));
      }
      std::vector<std::uint64_t> want = hits;
      std::sort(want.begin(), want.end());
      sort_hits(hits, scratch);
      ASSERT_EQ(hits, want);
    }
  }
}

}  // namespace
}  // namespace vesk::tool
