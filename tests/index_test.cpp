// The band table and the index handle.
#include <gtest/gtest.h>

#include <vector>

#include "c_output.hpp"
#include "ffi/index_builder.hpp"
#include "peaks/peaks.hpp"
#include "table/index.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"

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

TEST(CIndex, IdsGoToShortClipsButNotToFailedAdds) {
  IndexBuilder* builder = vesk_audio_index_new();
  ASSERT_NE(builder, nullptr);
  EXPECT_TRUE(builder->signatures.empty());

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
  ASSERT_EQ(builder->signatures.size(), 1u);
  EXPECT_EQ(builder->signatures[0].frames, 0u);
  EXPECT_TRUE(builder->signatures[0].peaks.empty());

  ASSERT_EQ(vesk_audio_index_add(builder, clip.data(), clip.size(), 1), 0);
  ASSERT_EQ(builder->signatures.size(), 2u);
  const Signature want = vesk::peaks::signature(clip_samples, 1).value();
  EXPECT_EQ(builder->signatures[1].peaks, want.peaks);
  EXPECT_EQ(builder->signatures[1].frames, want.frames);

  // The clip is found under id 1, the id after the short clip's.
  testsig::Out out;
  ASSERT_EQ(vesk_audio_match(builder, clip.data(), clip.size(), 1, &out.ptr, &out.len), 0);
  ASSERT_EQ(out.len, 32u);
  EXPECT_EQ(testsig::be(out.ptr + 12, 4), 1u);
  EXPECT_EQ(testsig::be(out.ptr + 16, 8), 0u);

  vesk_audio_index_free(builder);
  vesk_audio_index_free(nullptr);
}
