// SPDX-License-Identifier: MIT
// The WAV exports and signature_of_wav.
#include <gtest/gtest.h>

#include <new>
#include <random>
#include <string>
#include <vector>

#include "alloc_limit.hpp"
#include "c_out.hpp"
#include "signature_of_wav.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"
#include "wav/wav.hpp"
#include "wav_builder.hpp"

using ctest::Out;
using wavb::Bytes;
using wavb::Fmt;

namespace {

using Export = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*);
// Both WAV exports share one parameter list, so the argument checks can run over them in a loop.
const struct {
  const char* name;
  Export fn;
} kExports[] = {{"decode", vesk_audio_decode_wav}, {"signature", vesk_audio_signature_wav}};

std::int32_t call(Export fn, const Bytes& file, Out& out) { return fn(file.data(), file.size(), &out.ptr, &out.len); }

// A 44100 Hz file of `frames` frames of tone, at the given format.
Bytes tone_file(const Fmt& fmt, std::size_t frames) {
  const auto s = testsig::tones(frames, fmt.channels, 5);
  Bytes data;
  for (const std::int32_t v : s) {
    if (fmt.tag == 3) {
      // Dividing by 2^31 maps the 32-bit range to [-1, 1): INT32_MIN becomes -1.0 and 2^30 becomes
      // 0.5.
      const double x = static_cast<double>(v) / 2147483648.0;
      const Bytes b = fmt.bits == 64 ? wavb::f64({x}) : wavb::f32({static_cast<float>(x)});
      data.insert(data.end(), b.begin(), b.end());
    } else {
      // Keeps the top bits of the sample: at 16 bits, 0x12345678 is stored as 0x1234. The unsigned
      // cast keeps sign bits from being shifted in. fmt.bits must be 8 to 32, as a shift by 32 is
      // undefined.
      wavb::put_le(data, static_cast<std::uint32_t>(v) >> (32 - fmt.bits), fmt.bits / 8);
    }
  }
  return wavb::simple(fmt, data);
}

// Gives the expected signature for the WAV tests by sending already decoded samples through the
// PCM export.
std::vector<std::uint8_t> pcm_signature(const std::vector<std::int32_t>& samples, std::uint16_t channels) {
  const auto pcm = testsig::to_le_bytes(samples);
  Out out;
  EXPECT_EQ(vesk_audio_signature_pcm(pcm.data(), pcm.size(), channels, &out.ptr, &out.len), 0);
  return out.bytes();
}

}  // namespace

TEST(CWav, ArgumentChecksAndRefusalsLeaveOutputsUntouched) {
  const Bytes good = wavb::simple(Fmt{}, wavb::le<std::int16_t>({1, 2}));
  // The data chunk claims 0xFFFFFFFF bytes but holds two.
  const Bytes broken = wavb::File().fmt(Fmt{}).lying("data", 0xFFFFFFFFu, {1, 2}).bytes();
  for (const auto& e : kExports) {
    // One Out serves all the calls for an export, so a write by any of them shows in the final
    // check.
    Out out;
    EXPECT_EQ(e.fn(nullptr, 0, &out.ptr, &out.len), -1) << e.name;
    EXPECT_EQ(e.fn(good.data(), good.size(), nullptr, &out.len), -1) << e.name;
    EXPECT_EQ(e.fn(good.data(), good.size(), &out.ptr, nullptr), -1) << e.name;
    // A valid pointer with length 0 passes the argument checks and is refused as a file: -2, not
    // -1.
    EXPECT_EQ(e.fn(good.data(), 0, &out.ptr, &out.len), -2) << e.name;
    EXPECT_EQ(call(e.fn, broken, out), -2) << e.name;
    EXPECT_TRUE(out.untouched()) << e.name;
  }
}

TEST(CWav, DecodeExport) {
  Fmt stereo;
  stereo.channels = 2;
  Out out;
  ASSERT_EQ(
      call(vesk_audio_decode_wav, wavb::simple(stereo, wavb::le<std::int16_t>({1, -1, 2, -2, 32767, -32768})), out), 0);
  // The header fields are big-endian (00 00 AC 44 is 44100, then 2 channels, 16 bits, 3 frames, 6
  // samples), while the samples after them are little-endian 32-bit.
  EXPECT_EQ(out.bytes(), (std::vector<std::uint8_t>{0x00, 0x00, 0xAC, 0x44, 0x00, 0x02, 0x00, 0x10, 0x00, 0x00,
                                                    0x00, 0x03, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00, 0x00,
                                                    0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0xFE, 0xFF,
                                                    0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF}));

  Out eight;
  // 8-bit WAV samples are unsigned around 128, so byte 0 decodes to -128, stored as 80 FF FF FF.
  ASSERT_EQ(call(vesk_audio_decode_wav, wavb::simple(Fmt{1, 1, 11025, 8}, {0x00}), eight), 0);
  EXPECT_EQ(eight.bytes(),
            (std::vector<std::uint8_t>{0, 0, 0x2B, 0x11, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 1, 0x80, 0xFF, 0xFF, 0xFF}));

  Out empty;
  // A file without samples still yields the 16-byte header: 96000 is 0x00017700, and both counts
  // are 0.
  ASSERT_EQ(call(vesk_audio_decode_wav, wavb::simple(Fmt{3, 2, 96000, 64}, {}), empty), 0);
  EXPECT_EQ(empty.bytes(), (std::vector<std::uint8_t>{0, 1, 0x77, 0, 0, 2, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CWav, SampleRateGate) {
  // The gate is exact: one hertz either side of 44100 is refused for fingerprinting, though
  // decoding accepts each of these rates.
  for (const std::uint32_t rate : {48000u, 44099u, 44101u}) {
    Fmt f;
    f.rate = rate;
    const Bytes file = wavb::simple(f, Bytes(20000, 0x11));
    Out decoded, sig;
    EXPECT_EQ(call(vesk_audio_decode_wav, file, decoded), 0) << rate;
    EXPECT_EQ(call(vesk_audio_signature_wav, file, sig), -2) << rate;
    EXPECT_TRUE(sig.untouched()) << rate;
    const auto r = vesk::signature_of_wav(file.data(), file.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "wav sample rate ≠ 44100 Hz");
  }
  // The rate is judged only once the file has been read.
  Fmt f48;
  // This file has two faults, the wrong rate and no data chunk, and the error must name the
  // missing chunk.
  f48.rate = 48000;
  const Bytes damaged = wavb::File().fmt(f48).bytes();
  const auto r = vesk::signature_of_wav(damaged.data(), damaged.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "bad value: missing data chunk");
  const Bytes bad_tag = wavb::simple(Fmt{2}, {});
  EXPECT_EQ(vesk::signature_of_wav(bad_tag.data(), bad_tag.size()).error().text,
            "unsupported: wav audio format tag (only PCM=1 and IEEE float=3 are decoded)");
}

// Whatever the stored format, the WAV export fingerprints exactly the samples
// that the reader produced, as the PCM export would, although it decodes them
// a block at a time. Random payloads bring NaN, infinities, extremes and a
// trailing partial frame.
TEST(CWav, SignatureEqualsPcmSignatureOfDecodedSamples) {
  const struct {
    const char* name;
    Fmt fmt;
  } cases[] = {{"8-bit mono", Fmt{1, 1, 44100, 8}},         {"16-bit stereo", Fmt{1, 2, 44100, 16}},
               {"24-bit 3 channels", Fmt{1, 3, 44100, 24}}, {"32-bit mono", Fmt{1, 1, 44100, 32}},
               {"float stereo", Fmt{3, 2, 44100, 32}},      {"double 5 channels", Fmt{3, 5, 44100, 64}}};
  std::mt19937_64 rng(17);
  for (const auto& c : cases) {
    // 9000 frames give three windows. The extra byte is a partial frame for every case except
    // 8-bit mono, where a frame is one byte and it simply adds a frame.
    Bytes noise((c.fmt.bits / 8u) * c.fmt.channels * 9000u + 1u);
    // The fixed seed makes the same noise on every run, so a failure can be repeated.
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    for (const Bytes& file : {tone_file(c.fmt, 20000), wavb::simple(c.fmt, noise)}) {
      const auto decoded = vesk::wav::decode(file.data(), file.size());
      ASSERT_TRUE(decoded.ok()) << c.name;
      const auto want = pcm_signature(decoded.value().samples, c.fmt.channels);
      // A signature of 16 bytes is only a header; without peaks the comparison would prove little.
      ASSERT_GT(want.size(), 16u) << c.name << ": the clip should have peaks";
      Out out;
      ASSERT_EQ(call(vesk_audio_signature_wav, file, out), 0) << c.name;
      EXPECT_EQ(out.bytes(), want) << c.name;
    }
  }

  // 32-bit PCM is passed through unchanged: the file and the raw samples agree.
  const auto samples = testsig::tones(20000, 1, 5);
  // The loop takes its expected samples from decode(), so an error shared by both paths would go
  // unnoticed there. Here they come straight from the generator.
  Out raw;
  ASSERT_EQ(call(vesk_audio_signature_wav, wavb::simple(Fmt{1, 1, 44100, 32}, wavb::le_i32(samples)), raw), 0);
  EXPECT_EQ(raw.bytes(), pcm_signature(samples, 1));
}

TEST(CWav, ShortFileGivesEmptySignature) {
  Out out;
  // 4095 samples of 8 bytes, one short of the first window.
  ASSERT_EQ(call(vesk_audio_signature_wav, wavb::simple(Fmt{3, 1, 44100, 64}, Bytes(8 * 4095, 0x3F)), out), 0);
  EXPECT_EQ(out.bytes(), std::vector<std::uint8_t>(16, 0));
}

// Decoding allocates the whole sample array, and running out of memory there
// is a failed call; fingerprinting decodes block by block and never needs it.
TEST(CWav, ExhaustedSampleAllocationIsAFailedCall) {
  const Bytes file = wavb::simple(Fmt{}, Bytes(2000, 0x22));  // 1000 samples, 4000 bytes of array
  {
    // Single allocations up to 2000 bytes still succeed; the 4000-byte sample array does not.
    const alloc_limit::Limit limit(2000);
    // The C++ reader lets bad_alloc through, and the C export below turns the same failure into
    // -2.
    EXPECT_THROW(static_cast<void>(vesk::wav::decode(file.data(), file.size())), std::bad_alloc);
    Out out;
    EXPECT_EQ(call(vesk_audio_decode_wav, file, out), -2);
    EXPECT_TRUE(out.untouched());
    Out sig;
    EXPECT_EQ(call(vesk_audio_signature_wav, file, sig), 0);
  }
  // With the limit lifted the same file decodes, so the refusal above came from memory and not
  // from the file.
  Out out;
  EXPECT_EQ(call(vesk_audio_decode_wav, file, out), 0);
}
