// SPDX-License-Identifier: MIT
// The PCM exports with an exhausted allocator: a failed call (null from
// vesk_audio_index_new) that leaves the outputs and the index as they were.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_limit.hpp"
#include "c_out.hpp"
#include "ffi/index_builder.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"

TEST(CExhaustedMemory, PcmExportsFailAndChangeNothing) {
  const std::vector<std::uint8_t> clip = testsig::to_le_bytes(testsig::tones(30000, 1, 5));
  IndexBuilder* builder = vesk_audio_index_new();
  ASSERT_NE(builder, nullptr);
  ASSERT_EQ(vesk_audio_index_add(builder, clip.data(), clip.size(), 1), 0);
  ctest::Out sig, match;
  std::int32_t sig_status = 0, add_status = 0, match_status = 0;
  {
    // Less than the samples decoded from the clip's bytes.
    const alloc_limit::Limit limit(clip.size() / 2);
    sig_status = vesk_audio_signature_pcm(clip.data(), clip.size(), 1, &sig.ptr, &sig.len);
    add_status = vesk_audio_index_add(builder, clip.data(), clip.size(), 1);
    match_status = vesk_audio_match(builder, clip.data(), clip.size(), 1, &match.ptr, &match.len);
  }
  EXPECT_EQ(sig_status, -2);
  EXPECT_EQ(add_status, -2);
  EXPECT_EQ(match_status, -2);
  EXPECT_TRUE(sig.untouched());
  EXPECT_TRUE(match.untouched());
  EXPECT_EQ(builder->signatures.size(), 1u);
  vesk_audio_index_free(builder);
}

TEST(CExhaustedMemory, IndexNewGivesNull) {
  IndexBuilder* builder = nullptr;
  {
    const alloc_limit::Limit limit(0);
    builder = vesk_audio_index_new();
  }
  EXPECT_EQ(builder, nullptr);
  vesk_audio_index_free(builder);
}
