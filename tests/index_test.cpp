// SPDX-License-Identifier: MIT
// The band table and the index handle.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "c_out.hpp"
#include "ffi/index_builder.hpp"
#include "peaks/peaks.hpp"
#include "plain/plain_index.hpp"
#include "table/index.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"
#include "vesk_audio/vesk_audio_streams.h"

using vesk::peaks::Peak;
using vesk::peaks::Signature;
using vesk::table::Posting;

namespace {

// Checks how signatures become an index: build_index files each peak under its band as a posting
// of frame and clip id, the id being the signature's position in the input. Hand-written lists, a
// plain build on random input, out-of-range bands and a doubled clip cover the table itself. The
// last test goes through the C handle, reads the signatures it stores and then matches a clip to
// see which id comes back.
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
  // Band 2 gets frames 5 and 9 from clip 0 and frames 3 and 9 from clip 2; the tie at frame 9 goes
  // to the lower id. The empty signature has no postings but still takes id 1.
  EXPECT_EQ(index.lists[2], (std::vector<Posting>{{3, 2}, {5, 0}, {9, 0}, {9, 2}}));
  EXPECT_EQ(index.lists[0], (std::vector<Posting>{{9, 0}}));
  EXPECT_EQ(index.lists[58], (std::vector<Posting>{{40, 2}}));
  std::size_t total = 0;
  for (const auto& list : index.lists) total += list.size();
  // Six peaks went in, so a total of six shows that nothing strayed into the lists not looked at
  // above.
  EXPECT_EQ(total, 6u);
}

// Both ways of ordering the lists (counting by frame for compact frame
// ranges, comparison otherwise) against the plain build.
TEST(BuildIndex, MatchesPlainBuild) {
  std::mt19937_64 rng(17);
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint32_t frame_range = trial % 3 == 0 ? 50 : trial % 3 == 1 ? 5000 : 0xFFFFFFFFu;
    std::uniform_int_distribution<std::uint32_t> frame(0, frame_range);
    // Every fifth trial draws bands up to 300, past the last list at 256, so leaving peaks out is
    // compared as well.
    std::uniform_int_distribution<int> band(0, trial % 5 == 0 ? 300 : 58);
    // Between 0 and 11 signatures, so an empty input can occur too.
    std::vector<Signature> sigs(static_cast<std::size_t>(rng() % 12));
    for (Signature& s : sigs) {
      const std::size_t n = rng() % 200;
      for (std::size_t i = 0; i < n; ++i) s.peaks.push_back({frame(rng), static_cast<std::uint16_t>(band(rng))});
      // Random draws can repeat a peak, above all with the narrow frame range, so the peaks are
      // put in order and made distinct first.
      std::sort(s.peaks.begin(), s.peaks.end());
      s.peaks.erase(std::unique(s.peaks.begin(), s.peaks.end()), s.peaks.end());
    }
    const vesk::table::Index want = plain::build_index(sigs);
    const vesk::table::Index got = vesk::table::build_index(sigs);
    for (std::size_t b = 0; b < 257; ++b) ASSERT_EQ(got.lists[b], want.lists[b]) << "trial " << trial << " band " << b;
  }
}

TEST(BuildIndex, BandsWithoutAListAreLeftOut) {
  // With 257 lists, 256 is the last band that has one; 257 and 65535 must be dropped without
  // touching memory past the table.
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
    // Both clips have the same peaks, so each frame in a list appears twice in a row, first with
    // id 0 and then with id 1.
    ASSERT_EQ(list.size() % 2, 0u);
    for (std::size_t k = 0; k < list.size(); k += 2) {
      EXPECT_EQ(list[k].id, 0u);
      EXPECT_EQ(list[k + 1], (Posting{list[k].frame, 1}));
    }
    total += list.size();
  }
  EXPECT_EQ(total, 2 * s.peaks.size());
}

TEST(CIndex, IdsGoToShortClipsButNotToFailedAdds) {
  IndexBuilder* builder = vesk_audio_index_new();
  ASSERT_NE(builder, nullptr);
  EXPECT_TRUE(builder->signatures.empty());

  const auto clip_samples = testsig::tones(30000, 1, 8);
  const auto clip = testsig::to_le_bytes(clip_samples);
  // One sample short of 4096: too short for a single frame, yet the add succeeds and uses up id 0.
  const std::vector<std::uint8_t> short_clip(4095 * 4, 0x40);
  const std::vector<std::uint8_t> three(12, 0);

  EXPECT_EQ(vesk_audio_index_add(builder, short_clip.data(), short_clip.size(), 1), 0);
  // Three samples cannot be split into frames of two channels, which gives -2, not the -1 of the
  // bad arguments below.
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
  ASSERT_EQ(builder->signatures.size(), 1u);
  EXPECT_EQ(builder->signatures[0].frames, 0u);
  EXPECT_TRUE(builder->signatures[0].peaks.empty());

  ASSERT_EQ(vesk_audio_index_add(builder, clip.data(), clip.size(), 1), 0);
  ASSERT_EQ(builder->signatures.size(), 2u);
  const Signature want = vesk::peaks::signature(clip_samples, 1).value();
  EXPECT_EQ(builder->signatures[1].peaks, want.peaks);
  EXPECT_EQ(builder->signatures[1].frames, want.frames);

  // The clip is found under id 1, the id after the short clip's.
  ctest::Out out;
  ASSERT_EQ(vesk_audio_match(builder, clip.data(), clip.size(), 1, &out.ptr, &out.len), 0);
  // The 9s are neither expected result, so a value that was never written would show.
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
