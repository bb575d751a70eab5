// SPDX-License-Identifier: MIT
#include "timeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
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
      // Pieces of one playing, joined only once refined.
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

TEST(Timeline, JoinTable) {
  struct Case {
    const char* what;
    std::vector<Segment> in, want;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"the same playing after a gap", {{3, -5, 0, 100, .9, 4}, {3, -5, 400, 500, .5, 3}}, {{3, -5, 0, 500, .9, 7}}},
      {"another alignment",
       {{3, -5, 0, 100, .5, 4}, {3, 40, 120, 200, .9, 3}},
       {{3, -5, 0, 100, .5, 4}, {3, 40, 120, 200, .9, 3}}},
      {"just past the slack",
       {{3, -5, 0, 100, .5, 4}, {3, -8, 120, 200, .9, 3}},
       {{3, -5, 0, 100, .5, 4}, {3, -8, 120, 200, .9, 3}}},
      {"another reference between",
       {{3, -5, 0, 100, .5, 4}, {4, -5, 100, 150, .5, 2}, {3, -5, 150, 300, .5, 3}},
       {{3, -5, 0, 100, .5, 4}, {4, -5, 100, 150, .5, 2}, {3, -5, 150, 300, .5, 3}}},
      // Each piece is compared with the joined segment, whose offset is its
      // most confident piece's so far.
      {"offsets within the slack",
       {{3, -5, 0, 100, .5, 2}, {3, -7, 110, 200, .9, 3}, {3, -9, 220, 300, .6, 1}},
       {{3, -7, 0, 300, .9, 6}}},
      {"runs on either side of another reference",
       {{3, -5, 0, 100, .5, 1},
        {3, -5, 150, 200, .7, 1},
        {4, 0, 200, 300, .5, 1},
        {3, -5, 320, 400, .5, 1},
        {3, -4, 400, 450, .6, 1}},
       {{3, -5, 0, 200, .7, 2}, {4, 0, 200, 300, .5, 1}, {3, -4, 320, 450, .6, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Segment> got = c.in;
    join_playings(got);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].ref, c.want[i].ref);
      EXPECT_EQ(got[i].offset, c.want[i].offset);
      EXPECT_EQ(got[i].begin, c.want[i].begin);
      EXPECT_EQ(got[i].end, c.want[i].end);
      EXPECT_EQ(got[i].confidence, c.want[i].confidence);
      EXPECT_EQ(got[i].sightings, c.want[i].sightings);
    }
  }
}

// A playing with a stretch in the middle that identifies nothing (other
// peaks, or none) is one segment, from where its first piece begins to
// where its last piece ends.
TEST(Timeline, APlayingWithAStretchOfSomethingElseIsOneSegment) {
  const std::map<std::uint64_t, Signature> refs = {{0, random_signature(1, 500)}};
  const auto ref = [&](std::uint64_t r) -> const Signature& { return refs.at(r); };
  Signature silence;
  silence.frames = 150;
  const std::pair<const char*, Signature> middles[] = {{"other peaks", random_signature(11, 150)},
                                                       {"silence", silence}};
  for (const auto& [what, middle] : middles) {
    SCOPED_TRACE(what);
    // 40 windows of something else, then ref 0 from its start at window 40
    // (offset 40) to its end, with its windows 150..300 replaced by the
    // middle stretch, then 60 windows of something else.
    Signature rec;
    append(rec, random_signature(9, 40), 0, 40);
    append(rec, refs.at(0), 0, 150);    // 40..190
    append(rec, middle, 0, 150);        // 190..340
    append(rec, refs.at(0), 300, 200);  // 340..540
    append(rec, random_signature(10, 60), 0, 60);
    // A slice is sighted when at least half of it plays the reference.
    std::vector<Sighting> seen;
    for (const std::uint32_t start : slice_starts(rec.frames, kSliceWindows, kSliceHop)) {
      const auto in = [&](std::uint32_t lo, std::uint32_t hi) {
        const std::uint32_t a = std::max(lo, start), b = std::min(hi, start + kSliceWindows);
        return a < b ? b - a : 0u;
      };
      if (2 * (in(40, 190) + in(340, 540)) >= kSliceWindows) seen.push_back({start, 0, 40, .5});
    }
    std::vector<Segment> pieces = merge_sightings(seen, kSliceWindows);
    ASSERT_EQ(pieces.size(), 2u);  // the slices alone leave a gap
    refine_boundaries(pieces, rec, kSliceWindows, ref);
    ASSERT_EQ(pieces.size(), 2u);

    const auto segs = timeline_segments(seen, rec, ref);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].ref, 0u);
    EXPECT_EQ(segs[0].offset, 40);
    EXPECT_EQ(segs[0].sightings, seen.size());
    EXPECT_EQ(segs[0].begin, pieces.front().begin);
    EXPECT_EQ(segs[0].end, pieces.back().end);
    EXPECT_NEAR(segs[0].begin, 40, 1);
    EXPECT_NEAR(segs[0].end, 540, 1);
  }
}

}  // namespace
}  // namespace vesk::tool
