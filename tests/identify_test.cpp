// SPDX-License-Identifier: MIT
// Identification end to end through the C functions: synthesised references,
// a noisy excerpt of one of them as the query.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "c_out.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"
#include "vesk_audio/vesk_audio_streams.h"

TEST(Identify, NoisyExcerptFindsItsReferenceAndOffset) {
  constexpr std::size_t kReferenceSamples = 2048 * 160;
  constexpr std::size_t kStartWindow = 37;
  // Off the window grid, but by less than the distance at which the decaying
  // onsets of these signals start to pull their peaks one window earlier.
  constexpr std::size_t kStart = 2048 * kStartWindow + 300;
  constexpr std::size_t kQuerySamples = 2048 * 48;
  const std::uint64_t seeds[] = {11, 12, 13, 14, 15, 16};
  constexpr std::uint32_t kTarget = 3;

  IndexBuilder* builder = vesk_audio_index_new();
  ASSERT_NE(builder, nullptr);
  std::vector<std::int32_t> target(kReferenceSamples);
  for (const std::uint64_t seed : seeds) {
    ctest::Out pcm;
    ASSERT_EQ(vesk_audio_voices_pcm(seed, kReferenceSamples, &pcm.ptr, &pcm.len), 0);
    ASSERT_EQ(vesk_audio_index_add(builder, pcm.ptr, pcm.len, 1), 0);
    if (seed == seeds[kTarget]) {
      ASSERT_EQ(vesk_audio_pcm_to_samples(pcm.ptr, pcm.len, target.data(), target.size()), 0);
    }
  }

  std::vector<std::int32_t> query(kQuerySamples);
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::int32_t> noise(-4000000, 4000000);  // about -55 dB of full scale
  for (std::size_t i = 0; i < kQuerySamples; ++i) {
    const std::int64_t v = std::int64_t{target[kStart + i]} + noise(rng);
    query[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  }
  const std::vector<std::uint8_t> query_pcm = testsig::to_le_bytes(query);

  ctest::Out out;
  ASSERT_EQ(vesk_audio_match(builder, query_pcm.data(), query_pcm.size(), 1, &out.ptr, &out.len), 0);
  vesk_audio_index_free(builder);

  std::uint32_t windows = 0, rows = 0, id = 0, top_score = 0, next_score = 0;
  std::int64_t offset = 0;
  ASSERT_EQ(vesk_audio_match_info(out.ptr, out.len, &windows, nullptr, &rows), 0);
  EXPECT_EQ(windows, 47u);
  ASSERT_GE(rows, 1u);
  ASSERT_EQ(vesk_audio_match_row(out.ptr, out.len, 0, &id, &offset, &top_score, nullptr), 0);
  EXPECT_EQ(id, kTarget);
  EXPECT_EQ(offset, -static_cast<std::int64_t>(kStartWindow));
  if (rows > 1) {
    // The true reference leads clearly, not by a tie-break.
    ASSERT_EQ(vesk_audio_match_row(out.ptr, out.len, 1, nullptr, nullptr, &next_score, nullptr), 0);
    EXPECT_GT(top_score, 2 * next_score);
  }
}
