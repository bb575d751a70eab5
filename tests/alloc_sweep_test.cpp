// SPDX-License-Identifier: MIT
// Every export with its allocations refused one at a time: the first, then
// the second, ... until the call gets through. Each refusal must end the call
// with -2 (null from vesk_audio_index_new), leave the outputs and the builder
// as they were and release everything the call had allocated; the call that
// gets through must give the bytes of an unhindered call. The output buffers'
// malloc counts as an allocation like any operator new.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "alloc_limit.hpp"
#include "c_out.hpp"
#include "ffi/index_builder.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"
#include "wav_builder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Call = std::function<std::int32_t(ctest::Out&)>;

// No call of these sizes comes near this many allocations; reaching it means
// the call never stops allocating.
constexpr std::size_t kMaxAllocations = 20000;

const Bytes kMono = testsig::to_le_bytes(testsig::tones(4096 + 3 * 2048, 1, 21));
const Bytes kStereo = testsig::to_le_bytes(testsig::tones(4096 + 2 * 2048, 2, 22));

Bytes wav16(std::uint32_t rate, std::uint16_t channels, std::size_t frames, std::uint64_t seed) {
  Bytes data;
  for (const std::int32_t s : testsig::tones(frames, channels, seed))
    wavb::put_le(data, static_cast<std::uint32_t>(s) >> 16, 2);
  return wavb::simple(wavb::Fmt{1, channels, rate, 16}, data);
}

// A builder that is freed however the test ends.
struct Builder {
  IndexBuilder* b = vesk_audio_index_new();
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() { vesk_audio_index_free(b); }
};

void add_references(IndexBuilder* b, int n) {
  for (int i = 0; i < n; ++i) {
    const Bytes clip = testsig::to_le_bytes(testsig::tones(4096 + 4 * 2048, 1, 40 + static_cast<std::uint64_t>(i)));
    ASSERT_EQ(vesk_audio_index_add(b, clip.data(), clip.size(), 1), 0);
  }
}

Bytes match_bytes(const IndexBuilder* b, const Bytes& pcm) {
  ctest::Out out;
  EXPECT_EQ(vesk_audio_match(b, pcm.data(), pcm.size(), 1, &out.ptr, &out.len), 0);
  return out.bytes();
}

// Runs the sweep over one call that hands out a buffer; returns the number
// of allocations the call makes.
std::size_t sweep(const std::string& name, const Call& call) {
  Bytes want;
  {
    ctest::Out out;
    EXPECT_EQ(call(out), 0) << name;
    want = out.bytes();
  }
  for (std::size_t n = 1; n <= kMaxAllocations; ++n) {
    ctest::Out out;
    std::int32_t status = 0;
    bool fired = false;
    std::size_t live = 0;
    {
      const alloc_limit::FailNth fail(n);
      status = call(out);
      fired = fail.fired();
      live = fail.live();
    }
    if (!fired) {
      EXPECT_EQ(status, 0) << name << ": allocation " << n;
      EXPECT_EQ(out.bytes(), want) << name;
      EXPECT_EQ(live, want.empty() ? 0u : 1u) << name << ": only the output buffer outlives the call";
      return n - 1;
    }
    EXPECT_EQ(status, -2) << name << ": allocation " << n << " refused";
    EXPECT_TRUE(out.untouched()) << name << ": allocation " << n << " refused";
    EXPECT_EQ(live, 0u) << name << ": allocation " << n << " refused, yet allocations stay live";
    if (::testing::Test::HasFailure()) return n;
  }
  ADD_FAILURE() << name << " still allocating after " << kMaxAllocations << " allocations";
  return kMaxAllocations;
}

}  // namespace

TEST(AllocSweep, BufferExports) {
  const Bytes wav_stereo = wav16(22050, 2, 300, 23);
  const Bytes wav_44100 = wav16(44100, 1, 4096 + 2048, 24);
  Builder refs;
  add_references(refs.b, 3);
  const Builder empty;
  const Bytes query = testsig::to_le_bytes(testsig::tones(4096 + 2 * 2048, 1, 41));

  struct Case {
    std::string name;
    Call call;
  };
  const std::vector<Case> cases = {
      {"signature_pcm mono",
       [&](ctest::Out& o) { return vesk_audio_signature_pcm(kMono.data(), kMono.size(), 1, &o.ptr, &o.len); }},
      {"signature_pcm stereo",
       [&](ctest::Out& o) { return vesk_audio_signature_pcm(kStereo.data(), kStereo.size(), 2, &o.ptr, &o.len); }},
      {"signature_pcm short clip",
       [&](ctest::Out& o) { return vesk_audio_signature_pcm(kMono.data(), 400, 1, &o.ptr, &o.len); }},
      {"decode_wav",
       [&](ctest::Out& o) { return vesk_audio_decode_wav(wav_stereo.data(), wav_stereo.size(), &o.ptr, &o.len); }},
      {"signature_wav",
       [&](ctest::Out& o) { return vesk_audio_signature_wav(wav_44100.data(), wav_44100.size(), &o.ptr, &o.len); }},
      {"match", [&](ctest::Out& o) { return vesk_audio_match(refs.b, query.data(), query.size(), 1, &o.ptr, &o.len); }},
      {"match on an empty index",
       [&](ctest::Out& o) { return vesk_audio_match(empty.b, query.data(), query.size(), 1, &o.ptr, &o.len); }},
      {"voices_pcm", [&](ctest::Out& o) { return vesk_audio_voices_pcm(7, 3 * 2048 + 5, &o.ptr, &o.len); }},
  };
  for (const Case& c : cases) {
    const std::size_t allocations = sweep(c.name, c.call);
    // Every case allocates at least its output buffer.
    EXPECT_GE(allocations, 1u) << c.name;
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(AllocSweep, IndexAddLeavesTheBuilderAsItWas) {
  Builder builder;
  add_references(builder.b, 2);
  const Bytes query = testsig::to_le_bytes(testsig::tones(4096 + 2 * 2048, 1, 41));
  const Bytes before = match_bytes(builder.b, query);
  const Bytes clip = testsig::to_le_bytes(testsig::tones(4096 + 4 * 2048, 1, 41));

  std::size_t n = 1;
  for (; n <= kMaxAllocations; ++n) {
    std::int32_t status = 0;
    bool fired = false;
    std::size_t live = 0;
    {
      const alloc_limit::FailNth fail(n);
      status = vesk_audio_index_add(builder.b, clip.data(), clip.size(), 1);
      fired = fail.fired();
      live = fail.live();
    }
    if (!fired) {
      EXPECT_EQ(status, 0);
      break;
    }
    ASSERT_EQ(status, -2) << "allocation " << n;
    ASSERT_EQ(live, 0u) << "allocation " << n;
    ASSERT_EQ(builder.b->index.size(), 2u) << "allocation " << n;
    ASSERT_EQ(match_bytes(builder.b, query), before) << "allocation " << n;
  }
  EXPECT_GT(n, 1u);
  ASSERT_EQ(builder.b->index.size(), 3u);
  EXPECT_EQ(match_bytes(builder.b, clip).size(), 12u + 3 * 20) << "the new reference takes part";
}

TEST(AllocSweep, IndexNewGivesNullWhenItsOneAllocationFails) {
  {
    const alloc_limit::FailNth fail(1);
    IndexBuilder* b = vesk_audio_index_new();
    EXPECT_TRUE(fail.fired());
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(fail.live(), 0u);
  }
  const alloc_limit::FailNth fail(2);
  IndexBuilder* b = vesk_audio_index_new();
  EXPECT_FALSE(fail.fired());
  EXPECT_NE(b, nullptr);
  vesk_audio_index_free(b);
  EXPECT_EQ(fail.live(), 0u);
}

TEST(AllocSweep, ReachesTheOutputBuffersMalloc) {
  // One sample: the samples array by operator new, then the 4-byte output
  // buffer by std::malloc inside the library.
  ctest::Out out;
  const alloc_limit::FailNth fail(2);
  EXPECT_EQ(vesk_audio_voices_pcm(7, 1, &out.ptr, &out.len), -2);
  EXPECT_TRUE(fail.fired());
  EXPECT_TRUE(out.untouched());
  EXPECT_EQ(fail.live(), 0u);
}
