// SPDX-License-Identifier: MIT
// The C++ layer of vesk_audio.hpp: ownership of buffers and index handles,
// parsed results equal to the library's records, and the exceptions.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "ffi/index_builder.hpp"
#include "peaks/peaks.hpp"
#include "reference/signature_stream.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.hpp"
#include "wav_builder.hpp"

using vesk_audio::Buffer;
using vesk_audio::Index;

namespace {

// When the counts differ, ASSERT ends only this helper, which keeps the loop from indexing past
// the shorter list; the calling test goes on. The wrapper's `windows` and `window` are held
// against the library's `frames` and `frame`. first_band_mask is left to the caller.
void expect_same(const vesk_audio::Signature& got, const vesk::peaks::Signature& want, const std::string& what) {
  EXPECT_EQ(got.windows, want.frames) << what;
  ASSERT_EQ(got.peaks.size(), want.peaks.size()) << what;
  for (std::size_t i = 0; i < want.peaks.size(); ++i) {
    EXPECT_EQ(got.peaks[i].window, want.peaks[i].frame) << what << " peak " << i;
    EXPECT_EQ(got.peaks[i].band, want.peaks[i].band) << what << " peak " << i;
  }
}

}  // namespace

// Checked at compile time: a copy would leave two owners for one allocation, and noexcept moves
// let a std::vector of buffers move its elements when it grows.
static_assert(!std::is_copy_constructible_v<Buffer> && !std::is_copy_assignable_v<Buffer>);
static_assert(std::is_nothrow_move_constructible_v<Buffer> && std::is_nothrow_move_assignable_v<Buffer>);
static_assert(!std::is_copy_constructible_v<Index> && !std::is_copy_assignable_v<Index>);
static_assert(std::is_nothrow_move_constructible_v<Index> && std::is_nothrow_move_assignable_v<Index>);

TEST(WrapperBuffer, MovesPassOwnershipOnce) {
  Buffer a = vesk_audio::voices_pcm(1, 100);
  const std::uint8_t* const p = a.data();
  ASSERT_EQ(a.size(), 400u);

  Buffer b(std::move(a));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), 400u);
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_TRUE(a.empty());

  // Assigning over a buffer releases what it held (a leak or double release
  // shows under the sanitizer build).
  Buffer c = vesk_audio::voices_pcm(2, 50);
  c = std::move(b);
  EXPECT_EQ(c.data(), p);
  EXPECT_EQ(b.data(), nullptr);  // NOLINT(bugprone-use-after-move)

  // Move assignment onto itself must leave the contents alone; one that freed its own memory
  // before taking over the other's would lose them. Going through a reference keeps compilers from
  // warning about the self-move.
  Buffer& alias = c;
  c = std::move(alias);
  EXPECT_EQ(c.data(), p);
  EXPECT_EQ(c.size(), 400u);

  c.reset();
  EXPECT_EQ(c.data(), nullptr);
  EXPECT_TRUE(c.empty());
  c.reset();  // twice is harmless
}

TEST(WrapperBuffer, HoldsTheEmptyPlaceholder) {
  // Zero samples still give a non-null pointer, with length 0. A moved-from or reset buffer has a
  // null data() instead, and empty() does not tell the two apart.
  Buffer none = vesk_audio::voices_pcm(1, 0);
  EXPECT_TRUE(none.empty());
  EXPECT_NE(none.data(), nullptr);
  EXPECT_EQ(none.begin(), none.end());
  Buffer moved(std::move(none));
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(vesk_audio::voices(1, 0).empty());
}

TEST(WrapperIndex, CountsIdsAndMovesTheHandle) {
  const std::vector<std::int32_t> a = vesk_audio::voices(3, 2048 * 60);
  const std::vector<std::int32_t> b = vesk_audio::voices(4, 2048 * 60);
  Index index;
  EXPECT_EQ(index.add(a, 1), 0u);
  EXPECT_EQ(index.add(std::vector<std::int32_t>(100, 0), 1), 1u);  // too short, but takes an id
  // A failed add uses up no id.
  EXPECT_THROW(index.add(std::vector<std::int32_t>(3, 0), 2), vesk_audio::error);
  EXPECT_EQ(index.add(b, 1), 2u);
  EXPECT_EQ(index.size(), 3u);
  ASSERT_EQ(index.handle()->signatures.size(), 3u);

  // The Index still owns this pointer; it is kept only to show that the moves below hand on the
  // same object.
  IndexBuilder* const handle = index.handle();
  Index moved(std::move(index));
  EXPECT_EQ(moved.handle(), handle);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_EQ(index.handle(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(index.size(), 0u);         // NOLINT(bugprone-use-after-move)
  // A moved-from Index has a null handle: size() answers 0, but add and match throw.
  EXPECT_THROW(index.add(a, 1), std::invalid_argument);
  EXPECT_THROW(index.match(a, 1), std::invalid_argument);
  EXPECT_EQ(moved.match(b, 1).best()->id, 2u);

  // Assigning over an index frees its old handle; the new contents answer.
  Index other;
  other.add(b, 1);
  other = std::move(moved);
  EXPECT_EQ(other.handle(), handle);
  // Ids go on from the three entries taken over, hence 3; if the old contents of `other` had
  // stayed, its one entry would have made this 1. Clip `a` is now stored under ids 0 and 3, and
  // the match below expects the lower of the two.
  EXPECT_EQ(other.add(a, 1), 3u);
  EXPECT_EQ(other.match(a, 1).best()->id, 0u);

  Index& alias = other;
  other = std::move(alias);
  EXPECT_EQ(other.handle(), handle);
  EXPECT_EQ(other.size(), 4u);
}

TEST(WrapperResults, EqualTheLibraryRecords) {
  const std::vector<std::int32_t> stereo = testsig::tones(30000, 2, 12);
  const vesk::peaks::Signature want = vesk::peaks::signature(stereo, 2).value();
  const std::vector<std::uint8_t> pcm = testsig::to_le_bytes(stereo);

  // The element type picks the overload: the int32 forms count samples, the byte forms count
  // bytes, four to a sample.
  expect_same(vesk_audio::signature(stereo, 2), want, "samples");
  expect_same(vesk_audio::signature(stereo.data(), stereo.size(), 2), want, "sample pointer");
  expect_same(vesk_audio::signature(pcm, 2), want, "bytes");
  expect_same(vesk_audio::signature(pcm.data(), pcm.size(), 2), want, "byte pointer");
  const vesk_audio::Signature parsed = vesk_audio::parse_signature(vesk_audio::signature_stream(pcm, 2));
  expect_same(parsed, want, "parsed stream");
  // Recomputed from the peaks, since expect_same does not look at the mask.
  EXPECT_EQ(parsed.first_band_mask, vesk::reference::first_band_mask(want.peaks));

  // An empty container is an empty clip, not a null pointer.
  const vesk_audio::Signature none = vesk_audio::signature(std::vector<std::int32_t>{}, 1);
  EXPECT_EQ(none.windows, 0u);
  EXPECT_TRUE(none.peaks.empty());

  // WAV: the decoded samples and the signature of a 44100 Hz file.
  const std::vector<std::uint8_t> wav = wavb::simple(wavb::Fmt(1, 2, 44100, 32), pcm);
  // The data chunk is `pcm` unchanged: 32-bit PCM is stored as the same little-endian words, so
  // decoding must give `stereo` back without any scaling.
  const vesk_audio::DecodedAudio audio = vesk_audio::decode_wav(wav);
  EXPECT_EQ(audio.sample_rate, 44100u);
  EXPECT_EQ(audio.channels, 2u);
  EXPECT_EQ(audio.bits_per_sample, 32u);
  EXPECT_EQ(audio.frames, 30000u);
  EXPECT_EQ(audio.samples, stereo);
  expect_same(vesk_audio::signature_wav(wav), want, "wav");
  expect_same(vesk_audio::signature_wav(wav.data(), wav.size()), want, "wav pointer");

  // The test signal, as samples and as the PCM bytes it is made of.
  const Buffer raw = vesk_audio::voices_pcm(77, 5000);
  std::vector<std::int32_t> from_raw(5000);
  ASSERT_EQ(vesk_audio_pcm_to_samples(raw.data(), raw.size(), from_raw.data(), from_raw.size()), 0);
  EXPECT_EQ(vesk_audio::voices(77, 5000), from_raw);
}

TEST(WrapperResults, MatchEqualsTheIndexRanking) {
  Index index;
  std::vector<std::vector<std::int32_t>> refs;
  // Seeds 40 to 43 become ids 0 to 3 in order, so refs[i] is the clip with id i.
  for (std::uint64_t seed = 40; seed < 44; ++seed) {
    refs.push_back(vesk_audio::voices(seed, 2048 * 70));
    index.add(refs.back(), 1);
  }
  // Windows 25 to 44 of refs[1], 20 * 2048 = 40960 samples. Starting on a multiple of 2048 lines
  // the query's windows up with those of the reference.
  const std::vector<std::int32_t> cut(refs[1].begin() + 2048 * 25, refs[1].begin() + 2048 * 45);
  const vesk::peaks::Signature query = vesk::peaks::signature(cut, 1).value();
  // Ranks through the library on the same handle, so the wrapper's rows can be compared in order
  // as well as in content.
  const auto want = vesk::ffi::index_match(*index.handle(), query);

  const vesk_audio::MatchResult got = index.match(cut, 1);
  EXPECT_EQ(got.query_windows, query.frames);
  EXPECT_EQ(got.query_peaks, query.peaks.size());
  ASSERT_EQ(got.rows.size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) {
    EXPECT_EQ(got.rows[r].id, want[r].id) << r;
    EXPECT_EQ(got.rows[r].offset, want[r].offset) << r;
    EXPECT_EQ(got.rows[r].score, want[r].score) << r;
    EXPECT_EQ(got.rows[r].votes, want[r].votes) << r;
  }
  ASSERT_TRUE(got.best().has_value());
  EXPECT_EQ(got.best()->id, 1u);
  // The offset is the query's window minus the reference's: 0 - 25. seconds() turns the sign round
  // and gives the place in the reference, 25 * 2048 / 44100, about 1.16 s.
  EXPECT_EQ(got.best()->offset, -25);
  EXPECT_EQ(got.best()->seconds(), 25.0 * 2048.0 / 44100.0);

  const std::vector<std::uint8_t> pcm = testsig::to_le_bytes(cut);
  const vesk_audio::MatchResult from_bytes = index.match(pcm.data(), pcm.size(), 1);
  EXPECT_EQ(from_bytes.rows.size(), got.rows.size());
  EXPECT_EQ(vesk_audio::parse_match(index.match_stream(cut, 1)).rows.size(), got.rows.size());

  EXPECT_FALSE(Index().match(cut, 1).best().has_value());
  vesk_audio::Match far;
  // 2^40 windows is outside what seconds() accepts, and it throws rather than return a number.
  far.offset = std::int64_t{1} << 40;
  EXPECT_THROW(far.seconds(), std::invalid_argument);
}

// Invalid stands for std::invalid_argument and Failed for vesk_audio::error. Null pointers, bad
// byte lengths, bad channel counts and malformed result streams are Invalid; samples that do not
// fill whole frames and WAV files the library refuses are Failed.
TEST(WrapperErrors, StatusCodesBecomeExceptions) {
  const std::vector<std::uint8_t> pcm(4 * 3, 0);
  const std::vector<std::uint8_t> wav48 = wavb::simple(wavb::Fmt(1, 1, 48000, 16), std::vector<std::uint8_t>(8, 0));
  const std::vector<std::uint8_t> garbage = {'R', 'I', 'F', 'F', 1, 2, 3};
  Index index;
  enum Kind { Invalid, Failed };
  // The overflow row passes an address that is not meant to be read and SIZE_MAX / 2 samples,
  // whose byte count does not fit in size_t, so the call has to refuse it before touching the
  // data.
  const struct {
    const char* name;
    Kind kind;
    std::function<void()> call;
  } cases[] = {
      {"null pcm", Invalid, [] { vesk_audio::signature(static_cast<const std::uint8_t*>(nullptr), 0, 1); }},
      {"null samples", Invalid, [] { vesk_audio::signature(static_cast<const std::int32_t*>(nullptr), 0, 1); }},
      {"pcm length not a multiple of 4", Invalid, [&] { vesk_audio::signature(pcm.data(), 6, 1); }},
      {"zero channels", Invalid, [&] { vesk_audio::signature(pcm, 0); }},
      {"65536 channels", Invalid, [&] { vesk_audio::signature(pcm, 65536); }},
      {"samples not whole frames", Failed, [&] { vesk_audio::signature(pcm, 2); }},
      {"sample count overflows bytes", Invalid,
       [] { vesk_audio::signature(reinterpret_cast<const std::int32_t*>(16), SIZE_MAX / 2, 1); }},
      {"null wav", Invalid, [] { vesk_audio::decode_wav(nullptr, 0); }},
      {"wav not at 44100 Hz", Failed, [&] { vesk_audio::signature_wav(wav48); }},
      {"garbage wav, decode", Failed, [&] { vesk_audio::decode_wav(garbage); }},
      {"garbage wav, signature", Failed, [&] { vesk_audio::signature_wav(garbage); }},
      {"empty wav", Failed, [] { vesk_audio::decode_wav(std::vector<std::uint8_t>{}); }},
      {"index add, zero channels", Invalid, [&] { index.add(pcm, 0); }},
      {"index add, not whole frames", Failed, [&] { index.add(pcm, 2); }},
      {"match, not whole frames", Failed, [&] { index.match(pcm, 2); }},
      {"truncated signature stream", Invalid, [] { vesk_audio::parse_signature(std::vector<std::uint8_t>(15, 0)); }},
      {"signature stream with a wrong mask", Invalid,
       [] {
         std::vector<std::uint8_t> s(16, 0);
         s[15] = 1;
         vesk_audio::parse_signature(s);
       }},
      {"truncated decoded-audio stream", Invalid,
       [] { vesk_audio::parse_decoded_audio(std::vector<std::uint8_t>(15, 0)); }},
      {"truncated match stream", Invalid, [] { vesk_audio::parse_match(std::vector<std::uint8_t>(11, 0)); }},
  };
  for (const auto& c : cases) {
    // The two caught types are unrelated, one a runtime_error and the other a logic_error, so the
    // order of the handlers does not matter. An exception of another type leaves the loop and
    // fails the test.
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const vesk_audio::error& e) {
      EXPECT_EQ(c.kind, Failed) << c.name << ": " << e.what();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.kind, Invalid) << c.name << ": " << e.what();
    }
  }
  // The rows share this index by reference; the refused adds must have left no entry in it.
  EXPECT_EQ(index.size(), 0u);

  // The table already demands that this call throws; what is added here is the exact text.
  try {
    vesk_audio::signature_wav(wav48);
  } catch (const std::runtime_error& e) {  // error is a runtime_error naming the function
    EXPECT_EQ(std::string(e.what()), "vesk_audio_signature_wav: failed");
  }
}
