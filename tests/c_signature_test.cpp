// SPDX-License-Identifier: MIT
// The C call frame, seen through vesk_audio_signature_pcm and vesk_audio_free.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "c_out.hpp"
#include "ffi/pcm.hpp"
#include "peaks/peaks.hpp"
#include "reference/signature_stream.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"

using ctest::Out;

namespace {

// Hands back the raw status and asserts nothing, so each test states the result it expects.
std::int32_t sig(const std::vector<std::uint8_t>& pcm, std::uint32_t channels, Out& out) {
  return vesk_audio_signature_pcm(pcm.data(), pcm.size(), channels, &out.ptr, &out.len);
}

}  // namespace

TEST(CSignature, ArgumentChecksLeaveOutputsUntouched) {
  const std::vector<std::uint8_t> eight(8, 0);
  struct Case {
    const char* name;
    const std::uint8_t* pcm;
    std::size_t len;
    std::uint32_t channels;
    // These replace an output pointer with null in the call, while the Out itself keeps its
    // sentinels for the check afterwards.
    bool null_out, null_len;
    std::int32_t want;
  };
  // Bad pointers, a length that is not a multiple of 4 and channel counts outside 1..65535 give
  // -1. The last row passes those checks, but its two samples do not fill a frame of three, which
  // gives -2.
  const Case cases[] = {
      {"null pcm", nullptr, 0, 1, false, false, -1},
      {"null out", eight.data(), 8, 1, true, false, -1},
      {"null out_len", eight.data(), 8, 1, false, true, -1},
      {"length 6", eight.data(), 6, 1, false, false, -1},
      {"channels 0", eight.data(), 8, 0, false, false, -1},
      {"channels 65536", eight.data(), 8, 65536, false, false, -1},
      {"channels 2^32-1", eight.data(), 8, 4294967295u, false, false, -1},
      {"two samples, three channels", eight.data(), 8, 3, false, false, -2},
  };
  for (const Case& c : cases) {
    Out out;
    const std::int32_t st = vesk_audio_signature_pcm(c.pcm, c.len, c.channels, c.null_out ? nullptr : &out.ptr,
                                                     c.null_len ? nullptr : &out.len);
    EXPECT_EQ(st, c.want) << c.name;
    EXPECT_TRUE(out.untouched()) << c.name;
  }
}

TEST(CSignature, EmptyClipAndChannelLimit) {
  // An empty clip still needs a non-null pointer, since null is refused even with length 0.
  const std::uint8_t byte = 0;
  Out empty;
  ASSERT_EQ(vesk_audio_signature_pcm(&byte, 0, 1, &empty.ptr, &empty.len), 0);
  EXPECT_EQ(empty.bytes(), std::vector<std::uint8_t>(16, 0));

  Out wide;
  // 65535 samples in 65535 channels are a single frame, far short of a 4096-frame window, so the
  // result is the bare 16-byte header of zeros.
  ASSERT_EQ(sig(std::vector<std::uint8_t>(65535 * 4, 0x11), 65535, wide), 0);
  EXPECT_EQ(wide.bytes(), std::vector<std::uint8_t>(16, 0));
}

TEST(CSignature, SampleBytesAreLittleEndianTwosComplement) {
  // The first four bytes read as 0x80000000, which is INT32_MIN.
  const std::uint8_t bytes[] = {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F,
                                0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(vesk::ffi::pcm_i32_le(bytes, sizeof bytes), (std::vector<std::int32_t>{INT32_MIN, INT32_MAX, 1, -2}));
}

TEST(CSignature, StreamEqualsCoreAndIgnoresAlignment) {
  const auto samples = testsig::tones(30000, 2, 11);
  const auto pcm = testsig::to_le_bytes(samples);
  const auto core = vesk::reference::signature_stream(vesk::peaks::signature(samples, 2).value());
  const std::vector<std::uint8_t> want(core.begin(), core.end());
  // More than the header, so the comparisons below cover real peaks.
  ASSERT_GT(want.size(), 16u);

  Out a, b, odd;
  ASSERT_EQ(sig(pcm, 2, a), 0);
  ASSERT_EQ(sig(pcm, 2, b), 0);
  EXPECT_EQ(a.bytes(), want);
  EXPECT_EQ(b.bytes(), want);

  // Moving the clip one byte along puts every sample at an address unaligned for a 32-bit load;
  // the signature must not change.
  std::vector<std::uint8_t> shifted(pcm.size() + 1);
  std::memcpy(shifted.data() + 1, pcm.data(), pcm.size());
  ASSERT_EQ(vesk_audio_signature_pcm(shifted.data() + 1, pcm.size(), 2, &odd.ptr, &odd.len), 0);
  EXPECT_EQ(odd.bytes(), want);
}

TEST(CSignature, FreeIgnoresNullAndEmpty) {
  vesk_audio_free(nullptr, 10);
  // Address 1 can be neither read nor released, so length 0 alone has to stop the second call.
  vesk_audio_free(reinterpret_cast<std::uint8_t*>(std::uintptr_t{1}), 0);
  SUCCEED() << "neither call touched memory (the sanitizer build checks this)";
}
