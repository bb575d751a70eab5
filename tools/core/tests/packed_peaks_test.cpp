// SPDX-License-Identifier: MIT
// The index's packed peaks give back exactly the signature they were made
// from, and damaged bytes are refused rather than read as other peaks.
#include "packed_peaks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_files.hpp"

namespace {

using vesk::peaks::Peak;
using vesk::peaks::Signature;

// Peaks are kept in the order given, so each case lists its own in ascending order of frame, then
// band.
Signature of(std::vector<Peak> p, std::uint32_t frames) { return Signature{std::move(p), frames}; }

// The window count and the peaks vary independently: one case has 1234 windows and no peaks,
// another a peak at the highest frame with a count of 0. The count must therefore survive packing
// by itself, not be worked out from the last peak.
TEST(PackedPeaks, RoundTripsShortFormsEscapesAndExtremes) {
  const std::vector<std::pair<std::string, Signature>> cases = {
      {"empty", of({}, 0)},
      {"windows but no peaks", of({}, 1234)},
      {"short forms at their limits", of({{0, 0}, {0, 62}, {3, 0}, {6, 62}, {9, 61}}, 10)},
      {"band 63 and gap 4 escape", of({{0, 63}, {4, 1}, {4, 2}, {8, 63}}, 9)},
      {"wide bands and gaps", of({{5, 256}, {5, 65535}, {70000, 0}, {0xfffffff0u, 7}}, 0xffffffffu)},
      {"highest frame", of({{0xffffffffu, 0}, {0xffffffffu, 65535}}, 0)},
      {"music-like", vesk::peaks::signature(tooltest::voices(4, 30 * 44100), 1).value()},
  };
  for (const auto& [what, sig] : cases) {
    const std::vector<std::uint8_t> packed = vesk::tool::pack_peaks(sig);
    const auto back = vesk::tool::unpack_peaks(packed.data(), packed.size());
    // ASSERT ends the test before value() is taken from a failed result, and error() is evaluated
    // only on failure.
    ASSERT_TRUE(back.ok()) << what << ": " << back.error().text;
    EXPECT_EQ(back.value().frames, sig.frames) << what;
    EXPECT_EQ(back.value().peaks, sig.peaks) << what;
    const auto windows = vesk::tool::packed_windows(packed.data(), packed.size());
    ASSERT_TRUE(windows.ok()) << what;
    EXPECT_EQ(windows.value(), sig.frames) << what;
  }
  // A music-like signature packs in little more than a byte per peak.
  const Signature& music = cases.back().second;
  // Enough peaks that the fixed 16 bytes below weigh little: 501 peaks would allow 601 + 16 = 617
  // bytes. The music-like case must stay last in the list for back() to find it.
  ASSERT_GT(music.peaks.size(), 500u);
  EXPECT_LT(vesk::tool::pack_peaks(music).size(), music.peaks.size() * 12 / 10 + 16);
}

TEST(PackedPeaks, DamagedCutAndLengthenedBytesAreRefused) {
  const Signature sig = vesk::peaks::signature(tooltest::voices(9, 5 * 44100), 1).value();
  ASSERT_FALSE(sig.peaks.empty());
  const std::vector<std::uint8_t> packed = vesk::tool::pack_peaks(sig);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    for (std::uint8_t flip : {std::uint8_t{1}, std::uint8_t{0x80}}) {
      // A fresh copy each time, so exactly one bit differs from the good bytes.
      std::vector<std::uint8_t> bad = packed;
      bad[i] ^= flip;
      EXPECT_FALSE(vesk::tool::unpack_peaks(bad.data(), bad.size()).ok()) << "byte " << i << " ^ " << int{flip};
      // Damage among the peaks must be refused here too, though only the window count is asked
      // for.
      EXPECT_FALSE(vesk::tool::packed_windows(bad.data(), bad.size()).ok()) << "byte " << i << " ^ " << int{flip};
    }
  }
  // Starts at no bytes at all and stops one short of the full, valid length.
  for (std::size_t len = 0; len < packed.size(); ++len)
    EXPECT_FALSE(vesk::tool::unpack_peaks(packed.data(), len).ok()) << "cut to " << len;
  std::vector<std::uint8_t> longer = packed;
  longer.push_back(0);
  EXPECT_FALSE(vesk::tool::unpack_peaks(longer.data(), longer.size()).ok());
}

}  // namespace
