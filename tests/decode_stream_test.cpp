// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "reference/decode_stream.hpp"

using vesk::wav::SampleFormat;
using vesk::wav::Wav;

namespace {
// Compares decode_stream's output byte by byte with hand-written streams, copied into a plain
// vector so that a mismatch prints both sides.
std::vector<std::uint8_t> stream(const Wav& w) {
  const vesk::Buffer b = vesk::reference::decode_stream(w);
  return {b.begin(), b.end()};
}
}  // namespace

TEST(DecodeStream, StereoExample) {
  const Wav w{{1, -1, 0x01020304, -2147483647 - 1, 300, 0x7FFFFFFF}, 44100, 2, 16, SampleFormat::Pcm};
  // The 16 header bytes are big-endian and the samples little-endian. 44100 is 0xAC44, and six
  // samples in two channels make 3 frames, so the header gives 3 and then 6. The sample 300,
  // 0x12C, becomes 2C 01 00 00.
  const std::vector<std::uint8_t> want = {
      0x00, 0x00, 0xAC, 0x44, 0x00, 0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x06,  // header
      0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01,                          // frames 0, 1
      0x00, 0x00, 0x00, 0x80, 0x2C, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F};                         // frame 2
  EXPECT_EQ(stream(w), want);
}

TEST(DecodeStream, EmptyAndWideFields) {
  EXPECT_EQ(stream(Wav{{}, 8000, 3, 24, SampleFormat::Pcm}),
            (std::vector<std::uint8_t>{0, 0, 0x1F, 0x40, 0, 3, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The format is not written: a 64-bit float file shows its stored 64 bits.
  const auto b = stream(Wav{{-128}, 0xFFFFFFFFu, 1, 64, SampleFormat::Float});
  // One sample in one channel gives counts of 1 and 1.
  EXPECT_EQ(b, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0,    64,   0,    0,
                                          0,    1,    0,    0,    0, 1, 0x80, 0xFF, 0xFF, 0xFF}));
}
