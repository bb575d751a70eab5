#include <gtest/gtest.h>

#include <vector>

#include "reference/signature_stream.hpp"

using vesk::peaks::Signature;

namespace {
std::vector<std::uint8_t> bytes(const vesk::Buffer& b) { return {b.begin(), b.end()}; }
}  // namespace

TEST(SignatureStream, Example) {
  const Signature sig{{{0, 5}, {0, 9}, {7, 2}, {7, 7}}, 12};
  const std::vector<std::uint8_t> want = {
      0, 0, 0, 0x0C, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x24,  // header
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
  EXPECT_EQ(first_band_mask({{0, 58}, {1, 0}}), (std::uint64_t{1} << 58) | 1u);
  const Signature big{{{0xFFFFFFFEu, 1}, {0xFFFFFFFEu, 3}}, 0xFFFFFFFFu};
  const auto b = bytes(vesk::reference::signature_stream(big));
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(b[15], 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 16, b.begin() + 22),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFE, 0, 1}));
}
