// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "peaks/peaks.hpp"
#include "plain/plain_signature.hpp"
#include "test_signals.hpp"

using vesk::peaks::Peak;
using vesk::peaks::Signature;

namespace {

// A band energy matrix with every cell 1.0 except the ones a case sets.
struct Cell {
  std::size_t t, b;
  double v;
};
std::vector<double> matrix(std::size_t frames, std::initializer_list<Cell> cells, double base = 1.0) {
  std::vector<double> e(frames * vesk::peaks::kBandSlots, 0.0);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t b = 0; b < vesk::peaks::kBands; ++b) e[t * vesk::peaks::kBandSlots + b] = base;
  for (const Cell& c : cells) e[c.t * vesk::peaks::kBandSlots + c.b] = c.v;
  return e;
}

}  // namespace

TEST(PickPeaks, RulesAndTies) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::vector<double> energy;
    std::vector<Peak> want;
  };
  const Case cases[] = {
      {"flat energy in one window: only band 0 (ties above pass, ties below fail)", 1, matrix(1, {}), {{0, 0}}},
      {"zero energy is never a peak", 1, matrix(1, {}, 0.0), {}},
      {"equal neighbouring bands: only the lower one", 9, matrix(9, {{4, 10, 5.0}, {4, 11, 5.0}}, 0.0), {{4, 10}}},
      {"band 58 needs only the band below", 1, matrix(1, {{0, 58, 2.0}}, 0.0), {{0, 58}}},
      {"band 0 needs only the band above", 1, matrix(1, {{0, 0, 2.0}, {0, 1, 2.0}}, 0.0), {{0, 0}}},
      {"equal energy 4 windows apart: neither", 19, matrix(19, {{10, 7, 3.0}, {14, 7, 3.0}}, 0.5), {}},
      {"equal energy 5 windows apart: both", 19, matrix(19, {{10, 7, 3.0}, {15, 7, 3.0}}, 0.5), {{10, 7}, {15, 7}}},
      {"a higher value within reach suppresses", 12, matrix(12, {{3, 20, 3.0}, {7, 20, 4.0}}, 0.0), {{7, 20}}},
      {"the time neighbourhood is cut at the clip's ends",
       3,
       matrix(3, {{0, 30, 2.0}, {2, 40, 2.0}}, 0.0),
       {{0, 30}, {2, 40}}},
      {"slots above band 58 never count",
       1,
       [] {
         auto e = matrix(1, {{0, 58, 2.0}}, 0.0);
         e[59] = 100.0;
         return e;
       }(),
       {{0, 58}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vesk::peaks::detail::pick_peaks(c.energy.data(), c.frames), c.want) << c.name;
  }
}

TEST(Signature, Failures) {
  EXPECT_EQ(vesk::peaks::signature(std::vector<std::int32_t>{}, 0).error().text, "channels == 0");
  EXPECT_EQ(vesk::peaks::signature(std::vector<std::int32_t>(3, 1), 2).error().text,
            "samples not a whole number of interleaved frames");
}

TEST(Signature, WindowCountBoundaries) {
  struct Case {
    std::size_t frames;
    std::uint32_t windows;
  };
  for (const Case c : {Case{0, 0}, Case{4095, 0}, Case{4096, 1}, Case{6143, 1}, Case{6144, 2}, Case{10240, 4}}) {
    const auto sig = vesk::peaks::signature(std::vector<std::int32_t>(c.frames, 0), 1);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig.value().frames, c.windows) << c.frames;
    EXPECT_TRUE(sig.value().peaks.empty()) << "silence has no peaks";
  }
}

TEST(Signature, MixTruncatesTowardZero) {
  // Stereo (x, 0) mixes to trunc(x / 2); compare with the mono clip of those values.
  const auto mono = testsig::tones(12288, 1, 3);
  std::vector<std::int32_t> stereo(mono.size() * 2), halved(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    stereo[2 * i] = mono[i] | 1;  // odd values, so truncation matters for negatives
    stereo[2 * i + 1] = 0;
    halved[i] = (mono[i] | 1) / 2;
  }
  const auto a = vesk::peaks::signature(stereo, 2);
  const auto b = vesk::peaks::signature(halved, 1);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a.value().peaks.empty());
  EXPECT_EQ(a.value().peaks, b.value().peaks);
}

namespace {

constexpr vesk::fft::Kernel kKernels[] = {vesk::fft::Kernel::Auto, vesk::fft::Kernel::Portable, vesk::fft::Kernel::Avx2,
                                          vesk::fft::Kernel::Avx512};

// Every kernel that can run here against the plain version on one clip.
void expect_plain(const std::vector<std::int32_t>& samples, std::uint16_t channels, const char* what) {
  const Signature want = plain::signature(samples, channels);
  for (const auto kernel : kKernels) {
    if (!vesk::fft::kernel_available(kernel)) continue;
    const auto got = vesk::peaks::signature(samples, channels, kernel);
    ASSERT_TRUE(got.ok()) << what;
    EXPECT_EQ(got.value().frames, want.frames) << what;
    EXPECT_EQ(got.value().peaks, want.peaks) << what << ", kernel " << static_cast<int>(kernel);
  }
}

}  // namespace

// The optimised routine against the plain one on varied clips, with every
// kernel.
TEST(Signature, MatchesPlainVersion) {
  std::mt19937_64 rng(99);
  struct Case {
    std::size_t frames;
    std::uint16_t channels;
    double amplitude;
  };
  const Case cases[] = {{4096, 1, 0.3}, {6143, 1, 0.5},   {30000, 1, 0.9}, {20480, 2, 0.4}, {9000, 3, 0.2},
                        {8192, 1, 5.0}, {50000, 1, 0.05}, {12288, 6, 0.7}, {40960, 2, 1.0}, {600000, 1, 0.3}};
  for (const Case& c : cases) {
    const auto samples = testsig::tones(c.frames, c.channels, rng(), c.amplitude);
    const std::string what = std::to_string(c.frames) + " frames, " + std::to_string(c.channels) + " channels";
    expect_plain(samples, c.channels, what.c_str());
    EXPECT_FALSE(plain::signature(samples, c.channels).peaks.empty());
  }
  // Full-scale extremes (whose channel sums need 64 bits), random noise, and
  // negative samples at the window edges (whose weighted value is -0).
  for (int trial = 0; trial < 5; ++trial) {
    const std::uint16_t channels = trial == 3 ? 3 : trial == 4 ? 2 : 1;
    std::vector<std::int32_t> s(4096 * 3 * channels);
    for (auto& v : s) {
      const auto r = static_cast<std::uint32_t>(rng());
      v = trial == 0 || trial == 4 ? (r & 1 ? INT32_MAX : INT32_MIN) : static_cast<std::int32_t>(r);
    }
    if (trial == 2) s.assign(s.size(), -1);
    expect_plain(s, channels, "extremes and noise");
  }
}

TEST(Signature, PeakInvariants) {
  const auto sig = vesk::peaks::signature(testsig::tones(200000, 1, 5), 1).value();
  ASSERT_GT(sig.peaks.size(), 10u);
  for (std::size_t i = 1; i < sig.peaks.size(); ++i) {
    const Peak& a = sig.peaks[i - 1];
    const Peak& b = sig.peaks[i];
    EXPECT_TRUE(a < b);
    if (a.frame == b.frame) {
      EXPECT_GT(b.band - a.band, 1) << "neighbouring bands in one window";
    }
  }
  for (const Peak& p : sig.peaks) EXPECT_LE(p.band, 58);
}

// A decoded source splits its reads into blocks of whole frames, down to one
// frame per block for very wide frames; the mix must not see the seams. With
// every channel of a frame equal, the mix is that value, so the signature is
// the mono clip's.
TEST(Signature, DecodedSourceBlocksMixLikeTheWholeClip) {
  const auto mono = testsig::tones(8192, 1, 8);
  for (const std::uint16_t channels : {std::uint16_t{3}, std::uint16_t{4097}, std::uint16_t{6000}}) {
    const auto decode = [&mono, channels](std::size_t first, std::size_t count, std::int32_t* out) {
      for (std::size_t i = 0; i < count; ++i) out[i] = mono[(first + i) / channels];
    };
    vesk::peaks::DecodedSource<decltype(decode)> source(decode, channels);
    const auto got = vesk::peaks::signature(mono.size() * channels, channels, source);
    ASSERT_TRUE(got.ok());
    const auto want = vesk::peaks::signature(mono, 1);
    ASSERT_FALSE(want.value().peaks.empty());
    EXPECT_EQ(got.value().frames, want.value().frames) << channels;
    EXPECT_EQ(got.value().peaks, want.value().peaks) << channels;
  }
}

// The streaming signature against the plain whole-clip one: clips of
// awkward lengths, cut into runs of many sizes (one frame, runs that straddle
// hops, irregular runs, the whole clip at once). While the stream runs, the
// peaks it calls final must be exactly the plain peaks of those windows.
TEST(IncrementalSignature, EqualsTheWholeClipForEveryRunSize) {
  std::mt19937_64 rng(1234);
  struct Case {
    std::size_t frames;
    std::uint16_t channels;
  };
  const Case cases[] = {{0, 1}, {4095, 1}, {4096, 1}, {6143, 2}, {6144, 1}, {31111, 1}, {40000, 2}, {15000, 5}};
  const std::size_t runs[] = {1, 7, 2047, 2048, 2049, 4096, 10000, 0 /* irregular */, 1u << 20};
  for (const Case& c : cases) {
    const auto samples = testsig::tones(c.frames, c.channels, rng(), 0.6);
    const Signature want = plain::signature(samples, c.channels);
    for (const std::size_t run : runs) {
      const std::string what =
          std::to_string(c.frames) + " frames, " + std::to_string(c.channels) + " ch, runs of " + std::to_string(run);
      auto stream = vesk::peaks::IncrementalSignature::create();
      ASSERT_TRUE(stream.ok());
      auto& s = stream.value();
      std::size_t at = 0;
      while (at < c.frames) {
        const std::size_t n = std::min(c.frames - at, run != 0 ? run : 1 + rng() % 5000);
        s.push(samples.data() + at * c.channels, n, c.channels);
        at += n;
        // Final peaks so far: the plain peaks of windows below final_windows().
        std::vector<Peak> early;
        for (const Peak& p : want.peaks)
          if (p.frame < s.final_windows()) early.push_back(p);
        ASSERT_EQ(s.final_peaks(), early) << what << " at frame " << at;
        ASSERT_EQ(s.windows(), vesk::peaks::window_count(at)) << what;
      }
      const auto got = s.finish();
      ASSERT_TRUE(got.ok()) << what;
      EXPECT_EQ(got.value().frames, want.frames) << what;
      EXPECT_EQ(got.value().peaks, want.peaks) << what;
    }
  }
}

// Mono values pushed directly, through next()/commit() in uneven steps, give
// the signature of the mono clip.
TEST(IncrementalSignature, MonoValuesInPlace) {
  const auto mono = testsig::tones(25000, 1, 77);
  const Signature want = plain::signature(mono, 1);
  auto stream = vesk::peaks::IncrementalSignature::create();
  ASSERT_TRUE(stream.ok());
  auto& s = stream.value();
  std::size_t at = 0;
  std::size_t step = 1;
  while (at < mono.size()) {
    const std::size_t n = std::min({s.room(), step, mono.size() - at});
    for (std::size_t i = 0; i < n; ++i) s.next()[i] = static_cast<double>(mono[at + i]);
    s.commit(n);
    at += n;
    step = step * 3 % 1999 + 1;
  }
  const auto got = s.finish();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().frames, want.frames);
  EXPECT_EQ(got.value().peaks, want.peaks);
  EXPECT_FALSE(want.peaks.empty());
}
