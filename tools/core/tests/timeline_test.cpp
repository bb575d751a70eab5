// SPDX-License-Identifier: MIT
#include "timeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "reference/voices.hpp"

namespace vesk::tool {
namespace {

using peaks::Peak;
using peaks::Signature;

// A random signature with about one peak per band in ten windows.
Signature random_signature(std::uint64_t seed, std::uint32_t frames) {
  reference::SplitMix64 rng{seed};
  Signature s;
  s.frames = frames;
  for (std::uint32_t t = 0; t < frames; ++t)
    for (std::uint16_t b = 0; b < peaks::kBands; ++b)
      if (rng.next() % 10 == 0) s.peaks.push_back({t, b});
  return s;
}

// Windows [from, from + count) of `src` appended to `dst` at its end.
void append(Signature& dst, const Signature& src, std::uint32_t from, std::uint32_t count) {
  for (const auto& p : slice(src, from, count).peaks) dst.peaks.push_back({p.frame + dst.frames, p.band});
  dst.frames += count;
}

TEST(Timeline, SliceRenumbersAndClips) {
  Signature s;
  s.frames = 10;
  s.peaks = {{0, 1}, {3, 2}, {3, 5}, {7, 0}, {9, 4}};
  const auto a = slice(s, 3, 5);
  EXPECT_EQ(a.frames, 5u);
  EXPECT_EQ(a.peaks, (std::vector<Peak>{{0, 2}, {0, 5}, {4, 0}}));
  const auto b = slice(s, 7, 100);
  EXPECT_EQ(b.frames, 3u);
  EXPECT_EQ(b.peaks, (std::vector<Peak>{{0, 0}, {2, 4}}));
  EXPECT_EQ(slice(s, 10, 5).frames, 0u);
  EXPECT_TRUE(slice(s, 10, 5).peaks.empty());
}

TEST(Timeline, SliceStartsCoverTheEnd) {
  EXPECT_EQ(slice_starts(50, 108, 22), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(slice_starts(108, 108, 22), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(slice_starts(130, 108, 22), (std::vector<std::uint32_t>{0, 22}));
  EXPECT_EQ(slice_starts(140, 108, 22), (std::vector<std::uint32_t>{0, 22, 32}));
}

TEST(Timeline, MergeTable) {
  struct Case {
    const char* what;
    std::vector<Sighting> in;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want;  // begin, end per segment
  };
  const Case cases[] = {
      {"one playing", {{0, 3, -5, .5}, {22, 3, -5, .5}, {44, 3, -6, .9}}, {{0, 152}}},
      {"an unsure slice inside", {{0, 3, -5, .5}, {66, 3, -4, .5}}, {{0, 174}}},
      {"far apart", {{0, 3, -5, .5}, {132, 3, -5, .5}}, {{0, 108}, {132, 240}}},
      {"a jump in the reference", {{0, 3, -5, .5}, {22, 3, 40, .5}}, {{0, 108}, {22, 130}}},
      {"another reference", {{0, 3, -5, .5}, {22, 4, -5, .5}, {44, 3, -5, .5}}, {{0, 108}, {22, 130}, {44, 152}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto segs = merge_sightings(c.in, 108);
    ASSERT_EQ(segs.size(), c.want.size());
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].begin, c.want[i].first);
      EXPECT_EQ(segs[i].end, c.want[i].second);
    }
  }
  // The most confident sighting gives the offset.
  const auto one = merge_sightings({{0, 3, -5, .5}, {22, 3, -6, .9}, {44, 3, -5, .6}}, 108);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].offset, -6);
  EXPECT_EQ(one[0].sightings, 3u);
  EXPECT_EQ(one[0].confidence, .9);
}

// Refining places the ends where the recording's peaks change from one
// reference to the next, from coarse segments that overlap or fall short.
TEST(Timeline, RefineFindsTheBoundaries) {
  const std::map<std::uint64_t, Signature> refs = {
      {0, random_signature(1, 400)}, {1, random_signature(2, 400)}, {2, random_signature(3, 400)}};
  const auto ref = [&](std::uint64_t r) -> const Signature& { return refs.at(r); };
  // 40 windows of something else, ref 0 from window 10 for 130 windows,
  // ref 1 from window 0 for 90, ref 2 from 200 to its end, then 60 unknown.
  Signature rec;
  append(rec, random_signature(9, 40), 0, 40);
  append(rec, refs.at(0), 10, 130);   // recording 40..170, offset 30
  append(rec, refs.at(1), 0, 90);     // 170..260, offset 170
  append(rec, refs.at(2), 200, 200);  // 260..460, offset 60
  append(rec, random_signature(10, 60), 0, 60);
  std::vector<Segment> segs = {
      {0, 30, 22, 196, .5, 4},  // starts too early, overlaps the next
      {1, 170, 154, 240, .5, 2},
      {2, 60, 280, 480, .5, 5},  // starts late, runs past its reference
  };
  refine_boundaries(segs, rec, 108, ref);
  ASSERT_EQ(segs.size(), 3u);
  const std::pair<std::uint32_t, std::uint32_t> want[] = {{40, 170}, {170, 260}, {260, 460}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(segs[i].begin, want[i].first, 1);
    EXPECT_NEAR(segs[i].end, want[i].second, 1);
  }
}

}  // namespace
}  // namespace vesk::tool
