// SPDX-License-Identifier: MIT
// The seeded ten-voice test signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "alloc_limit.hpp"
#include "c_out.hpp"
#include "plain/plain_voices.hpp"
#include "reference/voices.hpp"
#include "vesk_audio/vesk_audio.h"
#include "vesk_audio/vesk_audio_streams.h"

using vesk::reference::voices_samples;

namespace {

// Checks the seeded synthesiser against a second, plain implementation, against levels and periods
// worked out by hand, and through its C function, which returns the samples as bytes. The signal
// is made in blocks of 2048 samples, so many counts sit on or beside a multiple of 2048. The C
// function returns -1 for a null output pointer and -2 for a count it cannot serve, and in both
// cases must leave the outputs alone.
constexpr std::int32_t kClip = 2040109464;  // 0.95 * 2147483647, truncated

// Unwraps the result for counts that are expected to succeed. Tests of refused counts call
// voices_samples directly.
std::vector<std::int32_t> voices(std::uint64_t seed, std::size_t count) { return voices_samples(seed, count).value(); }

}  // namespace

TEST(SplitMix64, PublishedSequence) {
  vesk::reference::SplitMix64 rng{1234567};
  const std::uint64_t want[] = {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull,
                                4593380528125082431ull, 16408922859458223821ull};
  // Each call advances the generator, so the values must be compared in this order.
  for (const std::uint64_t w : want) EXPECT_EQ(rng.next(), w);
}

TEST(Voices, AgreesWithThePlainSynthesiser) {
  const std::uint64_t seeds[] = {0, 1, 42, 0x0123456789ABCDEFull, ~0ull};
  // Covers no samples, counts one below, at and one above a block, and longer runs with and
  // without a partial block at the end.
  const std::size_t counts[] = {0, 1, 2047, 2048, 2049, 4096, 6143, 6144, 2048 * 25 + 77, 2048 * 70};
  for (const std::uint64_t seed : seeds) {
    for (const std::size_t count : counts) {
      ASSERT_EQ(voices(seed, count), plain::voices(seed, count)) << "seed " << seed << ", count " << count;
    }
  }
}

TEST(Voices, OneBlockHoldsEachVoiceAtItsAmplitude) {
  // A seed whose ten draws start voice 0 and no other.
  std::uint64_t seed = 0;
  double a = 0.0;
  for (;; ++seed) {
    // The generator works on a copy, since advancing seed itself would disturb the search.
    std::uint64_t state = seed;
    const std::uint64_t z0 = plain::splitmix64(state);
    bool others = false;
    // Voice 0 takes the first draw and the others follow in order. Once one of them starts, the
    // remaining draws are skipped, which does no harm because the state is dropped with this seed.
    for (int v = 1; v < 10; ++v) others = others || plain::splitmix64(state) % 23 == 0;
    // A voice starts when its draw is divisible by 23. Voice 0 alone starting has a chance of 1/23
    // * (22/23)^9, about 1 in 34, so the search is short.
    if (z0 % 23 == 0 && !others) {
      a = static_cast<double>(z0 >> 32) * 5.421010862427522e-20 * 0.45 + 0.5;
      break;
    }
  }
  // a lies within 1.05e-10 above 0.5, too little to move the truncated level.
  const auto level = static_cast<std::int32_t>(a * 2147483647.0);
  ASSERT_EQ(level, 1073741823);

  const std::vector<std::int32_t> s = voices(seed, 2048);
  ASSERT_EQ(s.size(), 2048u);
  EXPECT_EQ(s[0], level);  // every sounding voice starts in its positive half
  EXPECT_EQ(s[94], level);
  EXPECT_EQ(s[95], -level);  // voice 0's negative half begins at 95
  // Voice 0 is a square wave with a period of 190 samples: 0 to 94 are positive, 95 to 189
  // negative, and 190 is positive again.
  for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], i % 190 < 95 ? level : -level) << i;
}

TEST(Voices, EqualBlockCountsShareTheirPrefix) {
  const std::vector<std::int32_t> a = voices(99, 4096);
  // 4096 and 6143 samples both contain two whole blocks, as 6143 is 2 * 2048 + 2047.
  const std::vector<std::int32_t> b = voices(99, 6143);
  ASSERT_EQ(b.size(), 6143u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
  EXPECT_EQ(voices(99, 6143), b);
}

TEST(Voices, ClipsAtNinetyFivePercent) {
  const std::vector<std::int32_t> s = voices(5, 2048 * 400);
  const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  EXPECT_EQ(*hi, kClip);
  EXPECT_EQ(*lo, -kClip);
  EXPECT_TRUE(std::count(s.begin(), s.end(), 0) > 0);  // stretches where no voice sounds
}

TEST(Voices, CountsBeyondASigned64BitByteSizeFail) {
  EXPECT_EQ(voices_samples(1, vesk::reference::kMaxVoiceSamples + 1).error().text, "sample count too large");
  // At four bytes a sample this limit takes 2^63 - 4 bytes, which fits a signed 64-bit size. One
  // more sample takes 2^63, which does not.
  EXPECT_EQ(vesk::reference::kMaxVoiceSamples, (std::size_t{1} << 61) - 1);
}

TEST(CVoices, ShortCountsAndTheEmptyPlaceholder) {
  ctest::Out none;
  ASSERT_EQ(vesk_audio_voices_pcm(3, 0, &none.ptr, &none.len), 0);
  // An empty result has the address 1 in place of null, so callers must go by the length and not
  // read through the pointer.
  EXPECT_EQ(none.ptr, reinterpret_cast<std::uint8_t*>(std::uintptr_t{1}));
  EXPECT_EQ(none.len, 0u);

  ctest::Out short_clip;
  ASSERT_EQ(vesk_audio_voices_pcm(3, 2047, &short_clip.ptr, &short_clip.len), 0);
  // 2047 samples do not complete a block, so no voice sounds and all 8188 bytes are zero.
  EXPECT_EQ(short_clip.bytes(), std::vector<std::uint8_t>(2047 * 4, 0));
}

TEST(CVoices, SamplesAreLittleEndian) {
  const std::vector<std::int32_t> s = voices(17, 2048 * 30);
  ctest::Out out;
  ASSERT_EQ(vesk_audio_voices_pcm(17, s.size(), &out.ptr, &out.len), 0);
  ASSERT_EQ(out.len, 4 * s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::int32_t v = 0;
    ASSERT_EQ(vesk_audio_pcm_sample(out.ptr, out.len, i, &v), 0);
    ASSERT_EQ(v, s[i]) << i;
  }
}

TEST(CVoices, RefusalsLeaveOutputsUntouched) {
  ctest::Out out;
  std::uint8_t* ptr = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vesk_audio_voices_pcm(1, 10, nullptr, &len), -1);
  EXPECT_EQ(vesk_audio_voices_pcm(1, 10, &ptr, nullptr), -1);
  EXPECT_EQ(ptr, nullptr);
  EXPECT_EQ(len, 0u);

  // Byte sizes past a signed 64-bit size, including negative Java ints
  // widened with their sign.
  const std::size_t huge[] = {std::size_t{1} << 61, static_cast<std::size_t>(std::int64_t{-1}),
                              static_cast<std::size_t>(std::int64_t{-2147483647 - 1}), ~std::size_t{0} / 4 + 1};
  // The last count is 2^62, whose byte size wraps to 0 in 64 bits, so a check made after
  // multiplying would take it for an empty request.
  for (const std::size_t count : huge) {
    EXPECT_EQ(vesk_audio_voices_pcm(1, count, &out.ptr, &out.len), -2) << count;
    EXPECT_TRUE(out.untouched()) << count;
  }
}

TEST(CVoices, UnallocatableCountFails) {
  // The limit stands in for an exhausted allocator, which sanitizer builds
  // would turn into an abort.
  const alloc_limit::Limit limit(std::size_t{1} << 30);
  // Both counts pass the range check, so the failure has to come from the allocation: 2^29 samples
  // already take 2^31 bytes, twice the limit. The status is the same -2 as for a count out of
  // range.
  for (const std::size_t count : {vesk::reference::kMaxVoiceSamples, std::size_t{1} << 29}) {
    ctest::Out out;
    EXPECT_EQ(vesk_audio_voices_pcm(1, count, &out.ptr, &out.len), -2) << count;
    EXPECT_TRUE(out.untouched());
  }
}
