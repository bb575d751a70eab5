// SPDX-License-Identifier: MIT
// Identification end to end through the C functions: synthesised references,
// a noisy excerpt of one of them as the query.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "c_out.hpp"
#include "vesk_audio/vesk_audio.h"

namespace {

std::vector<std::uint8_t> voices_pcm(std::uint64_t seed, std::size_t count) {
  ctest::Out out;
  EXPECT_EQ(vesk_audio_voices_pcm(seed, count, &out.ptr, &out.len), 0);
  return out.bytes();
}

std::int32_t sample(const std::vector<std::uint8_t>& pcm, std::size_t i) {
  return static_cast<std::int32_t>(std::uint32_t{pcm[4 * i]} | std::uint32_t{pcm[4 * i + 1]} << 8 |
                                   std::uint32_t{pcm[4 * i + 2]} << 16 | std::uint32_t{pcm[4 * i + 3]} << 24);
}

void put(std::vector<std::uint8_t>& pcm, std::size_t i, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (std::size_t k = 0; k < 4; ++k) pcm[4 * i + k] = static_cast<std::uint8_t>(u >> (8 * k));
}

}  // namespace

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
  std::vector<std::uint8_t> target;
  for (const std::uint64_t seed : seeds) {
    const std::vector<std::uint8_t> pcm = voices_pcm(seed, kReferenceSamples);
    ASSERT_EQ(vesk_audio_index_add(builder, pcm.data(), pcm.size(), 1), 0);
    if (seed == seeds[kTarget]) target = pcm;
  }

  std::vector<std::uint8_t> query(kQuerySamples * 4);
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::int32_t> noise(-4000000, 4000000);  // about -55 dB of full scale
  for (std::size_t i = 0; i < kQuerySamples; ++i) {
    const std::int64_t v = std::int64_t{sample(target, kStart + i)} + noise(rng);
    put(query, i, static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)));
  }

  ctest::Out out;
  ASSERT_EQ(vesk_audio_match(builder, query.data(), query.size(), 1, &out.ptr, &out.len), 0);
  vesk_audio_index_free(builder);

  ASSERT_GE(out.len, 32u);
  EXPECT_EQ(ctest::be(out.ptr, 4), 47u);  // query windows
  const std::uint64_t rows = ctest::be(out.ptr + 8, 4);
  ASSERT_EQ(out.len, 12 + 20 * rows);
  const std::uint8_t* top = out.ptr + 12;
  EXPECT_EQ(ctest::be(top, 4), kTarget);
  EXPECT_EQ(static_cast<std::int64_t>(ctest::be(top + 4, 8)), -static_cast<std::int64_t>(kStartWindow));
  if (rows > 1) {
    // The true reference leads clearly, not by a tie-break.
    EXPECT_GT(ctest::be(top + 12, 4), 2 * ctest::be(top + 20 + 12, 4));
  }
}
