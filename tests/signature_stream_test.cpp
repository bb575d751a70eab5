// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "peaks/peaks.hpp"
#include "reference/signature_parse.hpp"
#include "reference/signature_stream.hpp"
#include "reference/voices.hpp"

using vesk::peaks::Signature;

namespace {
// Checks that signature_stream turns a Signature into the expected bytes and that
// parse_signature_stream takes those bytes back. A stream is a 16-byte big-endian header (window
// count in 4 bytes, peak count in 4, band mask in 8) followed by 6 bytes per peak, 4 for the
// window and 2 for the band. The parser tests start from streams the writer produced, so a change
// of layout has to be made on both sides together.
std::vector<std::uint8_t> bytes(const vesk::Buffer& b) { return {b.begin(), b.end()}; }
}  // namespace

TEST(SignatureStream, Example) {
  // The mask 0x24 is bits 5 and 2, the first bands of windows 0 and 7. Bands 9 and 7 come second
  // in their windows and set no bit.
  const Signature sig{{{0, 5}, {0, 9}, {7, 2}, {7, 7}}, 12};
  const std::vector<std::uint8_t> want = {0, 0, 0, 0x0C, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x24,  // header
                                          0, 0, 0, 0,    0, 5,                                   // (0, 5)
                                          0, 0, 0, 0,    0, 9,                                   // (0, 9)
                                          0, 0, 0, 7,    0, 2,                                   // (7, 2)
                                          0, 0, 0, 7,    0, 7};                                  // (7, 7)
  EXPECT_EQ(bytes(vesk::reference::signature_stream(sig)), want);
}

TEST(SignatureStream, EmptySignatureIsSixteenZeroBytes) {
  EXPECT_EQ(bytes(vesk::reference::signature_stream(Signature{})), std::vector<std::uint8_t>(16, 0));
}

TEST(SignatureStream, FirstBandMask) {
  using vesk::reference::first_band_mask;
  EXPECT_EQ(first_band_mask({}), 0u);
  EXPECT_EQ(first_band_mask({{3, 9}, {3, 20}, {3, 58}}), 1u << 9) << "only the lowest band of a window";
  // The one is widened to 64 bits before the shift, since shifting a plain int by 58 is undefined.
  EXPECT_EQ(first_band_mask({{0, 58}, {1, 0}}), (std::uint64_t{1} << 58) | 1u);
  const Signature big{{{0xFFFFFFFEu, 1}, {0xFFFFFFFEu, 3}}, 0xFFFFFFFFu};
  const auto b = bytes(vesk::reference::signature_stream(big));
  ASSERT_EQ(b.size(), 28u);
  // Byte 15 is the low byte of the mask. Bands 1 and 3 share a window, so bit 1 alone is set.
  EXPECT_EQ(b[15], 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 16, b.begin() + 22),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFE, 0, 1}));
}

// Reading a stored stream back: exactly the streams signature_stream writes.
TEST(SignatureParse, RoundTripsRealSignatures) {
  for (std::uint64_t seed : {1u, 7u, 99u}) {
    const auto clip = vesk::reference::voices_samples(seed, 9 * 44100);
    ASSERT_TRUE(clip.ok());
    const auto sig = vesk::peaks::signature(clip.value(), 1);
    ASSERT_TRUE(sig.ok());
    const vesk::Buffer stream = vesk::reference::signature_stream(sig.value());
    const auto back = vesk::reference::parse_signature_stream(stream.data(), stream.size());
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back.value().frames, sig.value().frames);
    EXPECT_EQ(back.value().peaks, sig.value().peaks);
  }
  // With no windows and no peaks, the header alone is a complete stream that the parser must
  // accept.
  const vesk::Buffer empty = vesk::reference::signature_stream(Signature{});
  EXPECT_TRUE(vesk::reference::parse_signature_stream(empty.data(), empty.size()).ok());
}

TEST(SignatureParse, RefusesStreamsSignatureStreamCannotWrite) {
  const Signature good{{{0, 5}, {0, 9}, {7, 2}}, 12};
  const std::vector<std::uint8_t> base = bytes(vesk::reference::signature_stream(good));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
  };
  // Copies the valid stream and replaces one byte, so the cases stay independent of each other.
  auto with = [&](std::size_t at, std::uint8_t v) {
    std::vector<std::uint8_t> s = base;
    s[at] = v;
    return s;
  };
  // The single-byte edits aim at one rule each. Offset 16 + 6 * 1 + 5 = 27 is the low band byte of
  // the second peak: 59 keeps the order but leaves the band range, and 4 falls below the 5 before
  // it. A count of 4 needs 40 bytes where 34 are present, and a window count of 7 no longer covers
  // the peak in window 7.
  const std::vector<Case> cases = {
      {"short header", std::vector<std::uint8_t>(base.begin(), base.begin() + 15)},
      {"truncated peak", std::vector<std::uint8_t>(base.begin(), base.end() - 1)},
      {"trailing bytes",
       [&] {
         auto s = base;
         s.push_back(0);
         return s;
       }()},
      {"count too large", with(7, 4)},
      {"band 59", with(16 + 6 * 1 + 5, 59)},
      {"descending peaks", with(16 + 6 * 1 + 5, 4)},
      {"frame past the count", with(3, 7)},
      {"wrong mask", with(15, 0x25)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(vesk::reference::parse_signature_stream(c.stream.data(), c.stream.size()).ok()) << c.what;
  }
  EXPECT_FALSE(vesk::reference::parse_signature_stream(nullptr, 0).ok());
}
