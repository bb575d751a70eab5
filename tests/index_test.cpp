// SPDX-License-Identifier: MIT
// The band table and the index handle.
#include <gtest/gtest.h>

#include <new>
#include <random>
#include <vector>

#include "alloc_limit.hpp"
#include "c_out.hpp"
#include "ffi/index_builder.hpp"
#include "peaks/peaks.hpp"
#include "plain/plain_index.hpp"
#include "plain/plain_match.hpp"
#include "random_signatures.hpp"
#include "table/compact_index.hpp"
#include "table/index.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"
#include "vesk_audio/vesk_audio_streams.h"

using vesk::peaks::Peak;
using vesk::peaks::Signature;
using vesk::table::Posting;

namespace {

Signature sig(std::vector<Peak> peaks, std::uint32_t frames) { return Signature{std::move(peaks), frames}; }

}  // namespace

TEST(BuildIndex, ListsAreSortedByFrameThenId) {
  const std::vector<Signature> sigs = {
      sig({{5, 2}, {9, 0}, {9, 2}}, 12),
      sig({}, 0),
      sig({{3, 2}, {9, 2}, {40, 58}}, 41),
  };
  const vesk::table::Index index = vesk::table::build_index(sigs);
  ASSERT_EQ(index.lists.size(), 257u);
  EXPECT_EQ(index.lists[2], (std::vector<Posting>{{3, 2}, {5, 0}, {9, 0}, {9, 2}}));
  EXPECT_EQ(index.lists[0], (std::vector<Posting>{{9, 0}}));
  EXPECT_EQ(index.lists[58], (std::vector<Posting>{{40, 2}}));
  std::size_t total = 0;
  for (const auto& list : index.lists) total += list.size();
  EXPECT_EQ(total, 6u);
}

// Both ways of ordering the lists (counting by frame for compact frame
// ranges, comparison otherwise) against the plain build.
TEST(BuildIndex, MatchesPlainBuild) {
  std::mt19937_64 rng(17);
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint32_t frame_range = trial % 3 == 0 ? 50 : trial % 3 == 1 ? 5000 : 0xFFFFFFFFu;
    std::uniform_int_distribution<std::uint32_t> frame(0, frame_range);
    std::uniform_int_distribution<int> band(0, trial % 5 == 0 ? 300 : 58);
    std::vector<Signature> sigs(static_cast<std::size_t>(rng() % 12));
    for (Signature& s : sigs) {
      const std::size_t n = rng() % 200;
      for (std::size_t i = 0; i < n; ++i) s.peaks.push_back({frame(rng), static_cast<std::uint16_t>(band(rng))});
      std::sort(s.peaks.begin(), s.peaks.end());
      s.peaks.erase(std::unique(s.peaks.begin(), s.peaks.end()), s.peaks.end());
    }
    const vesk::table::Index want = plain::build_index(sigs);
    const vesk::table::Index got = vesk::table::build_index(sigs);
    for (std::size_t b = 0; b < 257; ++b) ASSERT_EQ(got.lists[b], want.lists[b]) << "trial " << trial << " band " << b;
  }
}

TEST(BuildIndex, BandsWithoutAListAreLeftOut) {
  const vesk::table::Index index = vesk::table::build_index({sig({{1, 256}, {1, 257}, {2, 65535}}, 3)});
  EXPECT_EQ(index.lists[256], (std::vector<Posting>{{1, 0}}));
  std::size_t total = 0;
  for (const auto& list : index.lists) total += list.size();
  EXPECT_EQ(total, 1u);
}

TEST(BuildIndex, DuplicateClipPostingsArePaired) {
  const Signature s = vesk::peaks::signature(testsig::tones(60000, 1, 3), 1).value();
  ASSERT_GT(s.peaks.size(), 10u);
  const vesk::table::Index index = vesk::table::build_index({s, s});
  std::size_t total = 0;
  for (const auto& list : index.lists) {
    ASSERT_EQ(list.size() % 2, 0u);
    for (std::size_t k = 0; k < list.size(); k += 2) {
      EXPECT_EQ(list[k].id, 0u);
      EXPECT_EQ(list[k + 1], (Posting{list[k].frame, 1}));
    }
    total += list.size();
  }
  EXPECT_EQ(total, 2 * s.peaks.size());
}

// The band table decoded from the handle's runs against a fresh build, after
// every append: signatures as the computation makes them and as a caller
// could pass them (unsorted, repeated peaks, bands past the lists, frames
// at the 32-bit extremes).
TEST(CompactIndex, BandTableEqualsTheFreshBuild) {
  testsig::RandomSignatures gen(23);
  for (int trial = 0; trial < 150; ++trial) {
    const auto span = gen.span();
    const std::uint64_t max_band = trial % 5 == 0 ? 300 : 58;
    const bool raw = trial % 3 == 0;
    vesk::table::CompactIndex compact;
    std::vector<Signature> sigs;
    std::uint64_t filed = 0;
    const std::uint64_t count = gen.uniform(1, 8);
    for (std::uint64_t r = 0; r < count; ++r) {
      sigs.push_back(gen.signature(gen.uniform(0, 4) == 0 ? 0 : gen.uniform(1, 300), span, max_band, raw));
      for (const Peak& p : sigs.back().peaks) filed += p.band < 257;
      compact.append(sigs.back());
      ASSERT_EQ(compact.size(), sigs.size());
      ASSERT_EQ(compact.peak_count(), filed);
      const vesk::table::Index want = plain::build_index(sigs);
      ASSERT_EQ(compact.band_table().lists, want.lists) << "trial " << trial << " reference " << r;
    }
  }
}

// Frames spanning up to 2^16 - 1 windows are kept in 16 bits, wider spans in
// 32: both sides of the boundary, and at the top of the 32-bit range.
TEST(CompactIndex, FrameSpansAroundSixteenBits) {
  const std::uint32_t top = 0xFFFFFFFFu;
  const std::vector<Signature> sigs = {
      sig({{0, 1}, {65534, 1}}, 65535),         sig({{7, 0}, {65535 + 7, 58}}, 65536 + 7),
      sig({{3, 2}, {65536 + 3, 2}}, 65537 + 3), sig({{top - 65535, 4}, {top, 4}}, top),
      sig({{top - 65536, 5}, {top, 256}}, top),
  };
  vesk::table::CompactIndex compact;
  for (const Signature& s : sigs) compact.append(s);
  const vesk::table::Index want = plain::build_index(sigs);
  EXPECT_EQ(compact.band_table().lists, want.lists);
  for (const Signature& query : sigs) EXPECT_EQ(compact.match(query), plain::match_signature(query, want));
}

// Whichever allocation of an append fails, the index keeps what it held and
// takes the next append as if nothing had happened.
TEST(CompactIndex, AppendThatRunsOutOfMemoryChangesNothing) {
  testsig::RandomSignatures gen(5);
  vesk::table::CompactIndex compact;
  std::vector<Signature> sigs;
  for (int r = 0; r < 40; ++r) {
    sigs.push_back(gen.signature(400, testsig::RandomSignatures::kNarrow, 58));
    compact.append(sigs.back());
  }
  const Signature next = gen.signature(3000, testsig::RandomSignatures::kWide, 58);
  const vesk::table::Index before = compact.band_table();
  const std::uint64_t peaks = compact.peak_count();
  int failures = 0;
  for (std::size_t limit = 1024;; limit += 1024) {
    try {
      const alloc_limit::Limit cap(limit);
      compact.append(next);
      break;
    } catch (const std::bad_alloc&) {
      ++failures;
    }
    ASSERT_EQ(compact.size(), sigs.size()) << "limit " << limit;
    ASSERT_EQ(compact.peak_count(), peaks) << "limit " << limit;
    ASSERT_EQ(compact.band_table().lists, before.lists) << "limit " << limit;
  }
  EXPECT_GT(failures, 0);
  sigs.push_back(next);
  EXPECT_EQ(compact.band_table().lists, vesk::table::build_index(sigs).lists);
}

TEST(CIndex, IdsGoToShortClipsButNotToFailedAdds) {
  IndexBuilder* builder = vesk_audio_index_new();
  ASSERT_NE(builder, nullptr);
  EXPECT_EQ(builder->index.size(), 0u);

  const auto clip_samples = testsig::tones(30000, 1, 8);
  const auto clip = testsig::to_le_bytes(clip_samples);
  const std::vector<std::uint8_t> short_clip(4095 * 4, 0x40);
  const std::vector<std::uint8_t> three(12, 0);

  EXPECT_EQ(vesk_audio_index_add(builder, short_clip.data(), short_clip.size(), 1), 0);
  EXPECT_EQ(vesk_audio_index_add(builder, three.data(), three.size(), 2), -2);
  struct Refused {
    const char* name;
    IndexBuilder* builder;
    const std::uint8_t* pcm;
    std::size_t len;
    std::uint32_t channels;
  };
  const Refused refused[] = {
      {"null builder", nullptr, clip.data(), clip.size(), 1},
      {"null pcm", builder, nullptr, 0, 1},
      {"channels 0", builder, clip.data(), clip.size(), 0},
      {"channels 65536", builder, clip.data(), clip.size(), 65536},
      {"length 6", builder, clip.data(), 6, 1},
  };
  for (const Refused& r : refused) EXPECT_EQ(vesk_audio_index_add(r.builder, r.pcm, r.len, r.channels), -1) << r.name;
  ASSERT_EQ(builder->index.size(), 1u);
  EXPECT_EQ(builder->index.peak_count(), 0u);

  ASSERT_EQ(vesk_audio_index_add(builder, clip.data(), clip.size(), 1), 0);
  ASSERT_EQ(builder->index.size(), 2u);
  const Signature want = vesk::peaks::signature(clip_samples, 1).value();
  const vesk::table::Index table = builder->index.band_table();
  EXPECT_EQ(table.lists, vesk::table::build_index({Signature{}, want}).lists);

  // The clip is found under id 1, the id after the short clip's.
  ctest::Out out;
  ASSERT_EQ(vesk_audio_match(builder, clip.data(), clip.size(), 1, &out.ptr, &out.len), 0);
  std::uint32_t rows = 0, id = 9;
  std::int64_t offset = 9;
  ASSERT_EQ(vesk_audio_match_info(out.ptr, out.len, nullptr, nullptr, &rows), 0);
  ASSERT_EQ(rows, 1u);
  ASSERT_EQ(vesk_audio_match_row(out.ptr, out.len, 0, &id, &offset, nullptr, nullptr), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(offset, 0);

  vesk_audio_index_free(builder);
  vesk_audio_index_free(nullptr);
}
