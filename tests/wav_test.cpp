// SPDX-License-Identifier: MIT
// The RIFF/WAVE reader: refusals, the chunk walk and the sample conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "wav/wav.hpp"
#include "wav_builder.hpp"

using vesk::digest::BadValue;
using vesk::digest::Error;
using vesk::digest::InvalidMagic;
using vesk::digest::TooLarge;
using vesk::digest::Truncated;
using vesk::digest::Unsupported;
using vesk::wav::SampleFormat;
using wavb::Bytes;
using wavb::File;
using wavb::Fmt;

namespace {

// Decodes from an allocation of exactly the file's size, so that the sanitizer
// build sees any read past its end.
vesk::Result<vesk::wav::Wav, Error> decode(const Bytes& b) {
  // The builders grow their vectors with push_back, so a vector may have spare capacity behind its
  // last byte, where a stray read could go unnoticed. For an empty file `new[0]` still gives a
  // non-null pointer, so the "empty" row tests a length of 0 and not a null pointer.
  const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[b.size()]);
  std::copy(b.begin(), b.end(), exact.get());
  // `exact` is freed on return, so neither the Wav nor the Error may point into the input: the
  // callers read both afterwards.
  return vesk::wav::decode(exact.get(), b.size());
}

// Same kind, same numeric fields, same text.
::testing::AssertionResult same_error(const Error& got, const Error& want) {
  // Kinds are compared first because `w` is dereferenced below without a check: once the kinds
  // agree, a Truncated `got` means a Truncated `want`.
  if (got.kind().index() != want.kind().index()) return ::testing::AssertionFailure() << "kind " << got.message();
  if (std::strcmp(got.what(), want.what()) != 0) return ::testing::AssertionFailure() << "what " << got.what();
  if (const Truncated* t = got.as<Truncated>()) {
    const Truncated* w = want.as<Truncated>();
    if (t->needed != w->needed || t->available != w->available) {
      return ::testing::AssertionFailure() << "needed " << t->needed << " available " << t->available;
    }
  }
  return ::testing::AssertionSuccess();
}

// `File` writes "RIFF" and "WAVE" itself, so headers with another signature or form type are put
// together here. The size field holds 4 because it counts what follows it, the form type alone.
// Both arguments need at least four characters.
Bytes header_only(const char* riff, const char* form) {
  Bytes b(riff, riff + 4);
  wavb::put_le(b, 4, 4);
  b.insert(b.end(), form, form + 4);
  return b;
}

const Bytes kTwoSamples = wavb::le<std::int16_t>({1, 2});

}  // namespace

// The numbers an error carries (12 and 3, or 99) stay out of the message and are reached through
// `as`, which gives null for an error of another kind.
TEST(WavError, MessagesArePrefixAndWhatOnly) {
  const struct {
    Error error;
    const char* message;
  } cases[] = {
      {Truncated{12, 3, "riff header"}, "truncated: riff header"},
      {InvalidMagic{"riff signature"}, "invalid magic: riff signature"},
      {BadValue{"zero channels"}, "bad value: zero channels"},
      {Unsupported{"thing"}, "unsupported: thing"},
      {TooLarge{99, "count"}, "too large: count"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  EXPECT_EQ(Error(TooLarge{7, "x"}).as<TooLarge>()->value, 7u);
  EXPECT_EQ(Error(BadValue{"x"}).as<Truncated>(), nullptr);
}

// Rows with two faults fix the order of the checks: tag and bit depth come before the channel
// count, and that before the rate. Tag 2 with zero channels, for one, must be reported as an
// unsupported tag.
TEST(WavDecode, Refusals) {
  Bytes eleven = header_only("RIFF", "WAVE");
  eleven.pop_back();
  // Seven bytes after the header cannot hold an 8-byte chunk header. The walk ends there without a
  // truncation error, and the chunk that was never found is reported instead.
  Bytes nineteen = header_only("RIFF", "WAVE");
  nineteen.resize(19, 0);
  // payload() derives block_align from the fields when it is called, so 0 channels also give
  // block_align 0 and the count is the row's only fault.
  Fmt zero_ch;
  zero_ch.channels = 0;
  Fmt zero_rate;
  zero_rate.rate = 0;
  // Drops the last two bytes, the bit depth. The chunk declares its true length of 14 and lies
  // whole within the file, so the error names the fmt chunk with 16 needed, not a payload running
  // past the end.
  Bytes fmt14 = Fmt{}.payload();
  fmt14.resize(14);
  Fmt both_zero = zero_ch;
  both_zero.rate = 0;

  // For a chunk that runs past the end, `needed` is its declared size and `available` the bytes
  // left after its header. The junk row declares 100 and has 24 left: the 8-byte header and
  // 16-byte payload of the fmt chunk behind it. Sizes close to 4 GiB would wrap if the chunk's end
  // were added up in 32 bits, and the chunk would then seem to fit.
  const struct {
    const char* name;
    Bytes file;
    Error want;
    // same_error looks at the kind and what(); the prefix that message() puts in front is checked
    // against this literal.
    const char* message;
  } cases[] = {
      {"empty", {}, Truncated{12, 0, "riff header"}, "truncated: riff header"},
      {"11 bytes", eleven, Truncated{12, 11, "riff header"}, "truncated: riff header"},
      {"big-endian RIFF", header_only("RIFX", "WAVE"), InvalidMagic{"riff signature"}, "invalid magic: riff signature"},
      {"64-bit RIFF", header_only("RF64", "WAVE"), InvalidMagic{"riff signature"}, "invalid magic: riff signature"},
      {"not WAVE", header_only("RIFF", "AVI "), InvalidMagic{"wave form type"}, "invalid magic: wave form type"},
      {"lower-case wave", header_only("RIFF", "wave"), InvalidMagic{"wave form type"}, "invalid magic: wave form type"},
      {"12-byte header", header_only("RIFF", "WAVE"), BadValue{"missing fmt chunk"}, "bad value: missing fmt chunk"},
      {"19 bytes", nineteen, BadValue{"missing fmt chunk"}, "bad value: missing fmt chunk"},
      {"data declares more", File().fmt(Fmt{}).lying("data", 100, Bytes(10, 0)).bytes(),
       Truncated{100, 10, "riff chunk payload"}, "truncated: riff chunk payload"},
      {"data one byte past the end", File().fmt(Fmt{}).lying("data", 11, Bytes(10, 0)).bytes(),
       Truncated{11, 10, "riff chunk payload"}, "truncated: riff chunk payload"},
      {"data declares 4 GiB", File().fmt(Fmt{}).lying("data", 0xFFFFFFFFu, Bytes(10, 0)).bytes(),
       Truncated{0xFFFFFFFFu, 10, "riff chunk payload"}, "truncated: riff chunk payload"},
      {"unknown chunk past the end before data", File().fmt(Fmt{}).lying("LIST", 0xFFFFFFF0u, Bytes(3, 0)).bytes(),
       Truncated{0xFFFFFFF0u, 3, "riff chunk payload"}, "truncated: riff chunk payload"},
      {"damaged chunk after data, before fmt", File().data(kTwoSamples).lying("junk", 100).fmt(Fmt{}).bytes(),
       Truncated{100, 24, "riff chunk payload"}, "truncated: riff chunk payload"},
      {"fmt declares more than follows", File().lying("fmt ", 16, Bytes(12, 0)).bytes(),
       Truncated{16, 12, "riff chunk payload"}, "truncated: riff chunk payload"},
      {"14-byte fmt", File().chunk("fmt ", fmt14).data({}).bytes(), Truncated{16, 14, "fmt chunk"},
       "truncated: fmt chunk"},
      {"extensible tag", wavb::simple(Fmt{0xFFFE}, kTwoSamples),
       Unsupported{"wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
       "unsupported: wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
      {"tag 0", wavb::simple(Fmt{0}, kTwoSamples),
       Unsupported{"wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
       "unsupported: wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
      {"tag 2, zero channels", wavb::simple(Fmt{2, 0}, kTwoSamples),
       Unsupported{"wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
       "unsupported: wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
      {"12-bit PCM", wavb::simple(Fmt{1, 1, 44100, 12, 2}, kTwoSamples),
       Unsupported{"wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
       "unsupported: wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
      {"64-bit PCM", wavb::simple(Fmt{1, 1, 44100, 64}, Bytes(8, 0)),
       Unsupported{"wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
       "unsupported: wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
      {"16-bit float", wavb::simple(Fmt{3, 1, 44100, 16}, kTwoSamples),
       Unsupported{"wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
       "unsupported: wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
      {"bit depth before zero channels", wavb::simple(Fmt{1, 0, 44100, 12}, kTwoSamples),
       Unsupported{"wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
       "unsupported: wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
      {"zero channels", wavb::simple(zero_ch, kTwoSamples), BadValue{"zero channels"}, "bad value: zero channels"},
      {"zero channels before zero rate", wavb::simple(both_zero, kTwoSamples), BadValue{"zero channels"},
       "bad value: zero channels"},
      {"zero rate", wavb::simple(zero_rate, kTwoSamples), BadValue{"zero sample rate"}, "bad value: zero sample rate"},
      {"stereo 24-bit, block_align 8", wavb::simple(Fmt{1, 2, 44100, 24, 8}, Bytes(16, 0)),
       BadValue{"block_align differs from channels * bits_per_sample / 8"},
       "bad value: block_align differs from channels * bits_per_sample / 8"},
      // 65535 * 4 = 262140, which is 65532 if the product were cut to 16 bits.
      {"frame wider than 65535 bytes", wavb::simple(Fmt{1, 65535, 44100, 32, 65532}, Bytes(8, 0)),
       BadValue{"block_align differs from channels * bits_per_sample / 8"},
       "bad value: block_align differs from channels * bits_per_sample / 8"},
      {"first fmt broken, second fine", File().fmt(Fmt{7}).fmt(Fmt{}).data(kTwoSamples).bytes(),
       Unsupported{"wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
       "unsupported: wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
      {"fmt only", File().fmt(Fmt{}).bytes(), BadValue{"missing data chunk"}, "bad value: missing data chunk"},
      {"fmt and a 7-byte fragment", File().fmt(Fmt{}).raw({'d', 'a', 't', 'a', 0, 0, 0}).bytes(),
       BadValue{"missing data chunk"}, "bad value: missing data chunk"},
      {"data only", File().data(kTwoSamples).bytes(), BadValue{"missing fmt chunk"}, "bad value: missing fmt chunk"},
      {"identifiers are case-sensitive", File().fmt(Fmt{}).chunk("DATA", kTwoSamples).bytes(),
       BadValue{"missing data chunk"}, "bad value: missing data chunk"},
      {"fmt without its space", File().chunk("fmt\0", Fmt{}.payload()).data(kTwoSamples).bytes(),
       BadValue{"missing fmt chunk"}, "bad value: missing fmt chunk"},
  };
  for (const auto& c : cases) {
    const auto got = decode(c.file);
    // Ends the whole test at the first file that is accepted, before error() is asked of a result
    // that holds a value.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(same_error(got.error(), c.want)) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
}

// The first fmt and the first data chunk count, in either order, and later ones are passed over
// even when broken. Once both are found nothing behind them is judged: junk declaring 4 GiB is
// accepted there, while Refusals expects an error for a damaged chunk that comes before the fmt
// chunk. The RIFF size field has no say: 0 and 0xFFFFFFFF give the same samples.
TEST(WavDecode, ChunkWalk) {
  const Bytes three = wavb::le<std::int16_t>({-3, 300, 7});  // 6 bytes
  // Chunks start on even offsets. LIST at 12 has 8 bytes of header and 3 of payload, which end at
  // 23, and the pad byte puts the fmt chunk at 24. A walk that went by the declared size alone
  // would read the next identifier one byte early.
  const Bytes odd = {1, 2, 3};
  Fmt wide;
  wide.extra = 24;  // an extensible-style tail is ignored
  Fmt odd_fmt;
  odd_fmt.extra = 1;  // 17 bytes, with a pad byte
  // Frames are 4 bytes here and a partial one at the end is dropped: 3 bytes give no samples, and
  // 7 give the single frame {1, 2}, although the third sample's two bytes are present.
  Fmt stereo;
  stereo.channels = 2;

  const struct {
    const char* name;
    Bytes file;
    std::vector<std::int32_t> want;
    std::uint16_t channels;
  } cases[] = {
      {"plain", wavb::simple(Fmt{}, three), {-3, 300, 7}, 1},
      {"data before fmt", File().data(three).fmt(Fmt{}).bytes(), {-3, 300, 7}, 1},
      {"odd chunk with its pad byte", File().chunk("LIST", odd).fmt(Fmt{}).data(three).bytes(), {-3, 300, 7}, 1},
      {"odd fmt with its pad byte", File().fmt(odd_fmt).data(three).bytes(), {-3, 300, 7}, 1},
      {"fmt extension ignored", File().fmt(wide).data(three).bytes(), {-3, 300, 7}, 1},
      {"odd last data chunk without pad", File().fmt(Fmt{}).data({5, 0, 9}, false).bytes(), {5}, 1},
      {"odd data first, pad, then fmt", File().data({5, 0, 9}).fmt(Fmt{}).bytes(), {5}, 1},
      {"second fmt broken", File().fmt(Fmt{}).data(three).fmt(Fmt{9, 0, 0, 3}).bytes(), {-3, 300, 7}, 1},
      {"second fmt broken, before data", File().fmt(Fmt{}).fmt(Fmt{9, 0, 0, 3}).data(three).bytes(), {-3, 300, 7}, 1},
      {"two data chunks", File().data(three).data(kTwoSamples).fmt(Fmt{}).bytes(), {-3, 300, 7}, 1},
      {"damaged chunk after both", File().fmt(Fmt{}).data(three).lying("junk", 0xFFFFFFFFu).bytes(), {-3, 300, 7}, 1},
      {"fragment after both", File().fmt(Fmt{}).data(three).raw({1, 2, 3}).bytes(), {-3, 300, 7}, 1},
      {"riff size 0", File().fmt(Fmt{}).data(three).riff_size(0).bytes(), {-3, 300, 7}, 1},
      {"riff size too large", File().fmt(Fmt{}).data(three).riff_size(0xFFFFFFFFu).bytes(), {-3, 300, 7}, 1},
      {"empty data", wavb::simple(Fmt{}, {}), {}, 1},
      {"data shorter than a frame", wavb::simple(stereo, {1, 2, 3}), {}, 2},
      {"7 bytes of stereo 16-bit", wavb::simple(stereo, {1, 0, 2, 0, 3, 0, 4}), {1, 2}, 2},
  };
  for (const auto& c : cases) {
    const auto got = decode(c.file);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    const vesk::wav::Wav& w = got.value();
    EXPECT_EQ(w.samples, c.want) << c.name;
    EXPECT_EQ(w.channels, c.channels) << c.name;
    EXPECT_EQ(w.frame_count(), c.want.size() / c.channels) << c.name;
    // These fields must come from the first fmt chunk: a broken second one that overwrote them
    // would show up as rate 0 and 3 bits.
    EXPECT_EQ(w.sample_rate, 44100u) << c.name;
    EXPECT_EQ(w.bits_per_sample, 16u) << c.name;
    EXPECT_EQ(w.format, SampleFormat::Pcm) << c.name;
  }
}

// Integer samples keep the scale of their own width: 8-bit input spans -128 to 127 and is not
// stretched to 32 bits. It is stored with an offset of 128, so 0x7F gives -1. Float samples are
// multiplied by 2^31, rounded to the nearest integer with halves away from zero, and clamped; NaN
// becomes 0.
TEST(WavDecode, Conversions) {
  // 1.0 scales to 2147483648, one more than this, and is clamped, while -1.0 reaches kMin exactly.
  // 1.0 - 0x1p-31 lands on kMax without a clamp.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const float inf = std::numeric_limits<float>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Dividing by a power of two is exact here, so scaling brings back precisely 1.5 or 2.5. The 2.5
  // tells the rounding rules apart: away from zero gives 3, half to even would give 2.
  const double two31 = 2147483648.0;
  const struct {
    const char* name;
    Fmt fmt;
    // The last 24-bit sample, 56 34 92, reads as 0x923456 = 9581654. Its top bit is set, so sign
    // extension makes it 9581654 - 16777216 = -7195562.
    Bytes data;
    std::vector<std::int32_t> want;
    SampleFormat format;
  } cases[] = {
      {"8-bit offset", Fmt{1, 1, 8000, 8}, {0x00, 0x80, 0xFF, 0x7F}, {-128, 0, 127, -1}, SampleFormat::Pcm},
      {"16-bit",
       Fmt{1, 1, 8000, 16},
       wavb::le<std::int16_t>({-32768, 32767, -1, 1}),
       {-32768, 32767, -1, 1},
       SampleFormat::Pcm},
      {"24-bit sign extension",
       Fmt{1, 1, 8000, 24},
       {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x56, 0x34, 0x92},
       {8388607, -8388608, -1, 1, -7195562},
       SampleFormat::Pcm},
      {"32-bit",
       Fmt{1, 1, 8000, 32},
       wavb::le_i32({kMin, kMax, -1, 0x12345678}),
       {kMin, kMax, -1, 0x12345678},
       SampleFormat::Pcm},
      {"interleaved 3-channel 8-bit",
       Fmt{1, 3, 8000, 8},
       {0, 1, 2, 253, 254, 255, 9},
       {-128, -127, -126, 125, 126, 127},
       SampleFormat::Pcm},
      {"single: ends, clamps, infinities, NaN",
       Fmt{3, 1, 8000, 32},
       wavb::f32({1.0f, 1.5f, inf, -1.0f, -1.5f, -inf, std::nanf(""), -std::nanf("")}),
       {kMax, kMax, kMax, kMin, kMin, kMin, 0, 0},
       SampleFormat::Float},
      {"single: nearest to 0.1, halves, signed zero",
       Fmt{3, 1, 8000, 32},
       wavb::f32({0.1f, 0.5f, -0.5f, 0.0f, -0.0f, 0x1p-32f, 0x1p-33f, -0x1p-32f, 1e-45f}),
       {214748368, 1073741824, -1073741824, 0, 0, 1, 0, -1, 0},
       SampleFormat::Float},
      {"double: rounding away from zero",
       Fmt{3, 1, 8000, 64},
       wavb::f64({0x1p-32, 0x1p-33, 1.5 / two31, 2.5 / two31, -2.5 / two31, -0x1p-32, -0x1p-33, 0.75 / two31}),
       {1, 0, 2, 3, -3, -1, 0, 1},
       SampleFormat::Float},
      {"double: top and bottom of the range",
       Fmt{3, 1, 8000, 64},
       wavb::f64({1.0, 1.0 - 0x1p-53, 1.0 - 0x1p-31, -1.0, -1.0 + 0x1p-31, 1e300, -1e300, nan, -nan}),
       {kMax, kMax, kMax, kMin, -2147483647, kMax, kMin, 0, 0},
       SampleFormat::Float},
      {"double stereo", Fmt{3, 2, 8000, 64}, wavb::f64({0.25, -0.25}), {536870912, -536870912}, SampleFormat::Float},
  };
  for (const auto& c : cases) {
    const auto got = decode(wavb::simple(c.fmt, c.data));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    const vesk::wav::Wav& w = got.value();
    // Samples stay interleaved as in the file. The 3-channel row has 7 bytes: two frames, and a 9
    // left over that is dropped.
    EXPECT_EQ(w.samples, c.want) << c.name;
    EXPECT_EQ(w.format, c.format) << c.name;
    EXPECT_EQ(w.bits_per_sample, c.fmt.bits) << c.name;
    EXPECT_EQ(w.channels, c.fmt.channels) << c.name;
    EXPECT_EQ(w.sample_rate, 8000u) << c.name;
  }
}

TEST(WavDecode, ReadsInPlaceAtAnyAlignment) {
  const Bytes file = wavb::simple(Fmt{1, 2, 22050, 24}, {1, 0, 0, 2, 0, 0, 3, 0, 0, 0xFF, 0xFF, 0xFF});
  // Three bytes in front put the header's 2-byte and 4-byte fields on odd addresses, where reading
  // them through a cast pointer is undefined behaviour and faults on some platforms.
  std::vector<std::uint8_t> shifted(file.size() + 3);
  std::memcpy(shifted.data() + 3, file.data(), file.size());
  // Called directly, since the decode helper above copies its input to a fresh allocation and
  // would undo the shift.
  const auto got = vesk::wav::decode(shifted.data() + 3, file.size());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().samples, (std::vector<std::int32_t>{1, 2, 3, -1}));
  EXPECT_EQ(got.value().frame_count(), 2u);
}
