// SPDX-License-Identifier: MIT
// The candidate index's ranking of references by aligned hits, against a
// plain count of every (reference, alignment) pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "candidate_index.hpp"

namespace {

using vesk::tool::CandidateHit;
using vesk::tool::CandidateIndex;

std::uint64_t hit(std::uint64_t id, std::int64_t alignment) {
  return id << 32 | static_cast<std::uint32_t>(alignment + (std::int64_t{1} << 31));
}

// Per reference, the alignment whose hits with its two neighbours' are
// most (the lowest of equals), ranked by those hits, then by id.
std::vector<CandidateHit> plain_rank(const std::vector<std::uint64_t>& hits) {
  std::map<std::int64_t, std::map<std::int64_t, std::uint32_t>> counts;
  for (const std::uint64_t h : hits)
    ++counts[static_cast<std::int64_t>(h >> 32)][static_cast<std::int64_t>(h & 0xffffffffu) - (std::int64_t{1} << 31)];
  std::vector<CandidateHit> out;
  for (const auto& [id, by_alignment] : counts) {
    CandidateHit best{id, 0, 0};
    for (const auto& [a, c] : by_alignment) {
      std::uint32_t n = c;
      for (const std::int64_t next : {a - 1, a + 1}) {
        const auto it = by_alignment.find(next);
        if (it != by_alignment.end()) n += it->second;
      }
      if (n > best.hits) best = {id, a, n};
    }
    out.push_back(best);
  }
  std::sort(out.begin(), out.end(), [](const CandidateHit& a, const CandidateHit& b) {
    return a.hits != b.hits ? a.hits > b.hits : a.id < b.id;
  });
  return out;
}

// Seeded hit sets as a query gives them: chance hits spread over many
// references and alignments, and a few references with runs of hits at one
// alignment and its neighbours. Ids are dense from 1 (a library's) or
// spread up to 2^32 - 1; alignments run negative and positive.
TEST(CandidateRank, EqualsThePlainCountOnDenseAndSparseIds) {
  struct Case {
    const char* what;
    std::uint64_t ids;  // chance hits fall on ids below this
    bool sparse;
    std::size_t chance, ranked;
  };
  const Case cases[] = {{"dense ids", 3000, false, 20000, 64},
                        {"few dense ids", 40, false, 5000, 10},
                        {"sparse ids", 3000, true, 20000, 64},
                        {"everything ranked", 500, false, 4000, SIZE_MAX},
                        {"nothing ranked", 500, true, 4000, 0},
                        {"one hit", 1, false, 1, 5},
                        {"no hits", 1, false, 0, 5}};
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    for (int round = 0; round < 5; ++round) {
      std::vector<std::uint64_t> hits;
      auto id_of = [&](std::uint64_t k) { return c.sparse ? (k * 2654435761u) % 0xffffffffu : k + 1; };
      std::uniform_int_distribution<std::int64_t> alignment(-6000, 300);
      for (std::size_t i = 0; i < c.chance; ++i) hits.push_back(hit(id_of(rng() % c.ids), alignment(rng)));
      for (std::uint64_t k = 0; k < 6 && c.chance > 100; ++k) {
        const std::int64_t a = alignment(rng);
        for (std::uint64_t n = 0; n < 10 + 7 * k; ++n)
          hits.push_back(hit(id_of(k * 37 % c.ids), a + static_cast<std::int64_t>(rng() % 3) - 1));
      }
      std::shuffle(hits.begin(), hits.end(), rng);
      const std::vector<CandidateHit> want = plain_rank(hits);
      std::vector<std::uint64_t> copy = hits;
      const std::vector<CandidateHit> got = CandidateIndex::rank(copy, c.ranked);
      ASSERT_EQ(got.size(), want.size()) << c.what;
      const std::size_t n = std::min(c.ranked, want.size());
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << c.what << " row " << i;
        EXPECT_EQ(got[i].offset, want[i].offset) << c.what << " row " << i;
        EXPECT_EQ(got[i].hits, want[i].hits) << c.what << " row " << i;
      }
      // The rest: every other reference with its best alignment, in any order.
      auto by_id = [](std::vector<CandidateHit> v) {
        std::sort(v.begin(), v.end(), [](const CandidateHit& a, const CandidateHit& b) { return a.id < b.id; });
        return v;
      };
      const auto all_got = by_id(got), all_want = by_id(want);
      for (std::size_t i = 0; i < all_got.size(); ++i) {
        EXPECT_EQ(all_got[i].id, all_want[i].id) << c.what;
        EXPECT_EQ(all_got[i].offset, all_want[i].offset) << c.what;
        EXPECT_EQ(all_got[i].hits, all_want[i].hits) << c.what;
      }
    }
  }
}

}  // namespace
