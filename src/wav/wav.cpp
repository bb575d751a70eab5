// SPDX-License-Identifier: MIT
#include "wav/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

namespace vesk::wav {
namespace {

using digest::BadValue;
using digest::Error;
using digest::InvalidMagic;
using digest::Truncated;
using digest::Unsupported;

constexpr const char* kFormatTag = "wav audio format tag (only PCM=1 and IEEE float=3 are decoded)";
constexpr const char* kBitDepth = "wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)";

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t le24(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

std::uint32_t le32(const std::uint8_t* p) { return le24(p) | (std::uint32_t{p[3]} << 24); }

std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32); }

bool id_is(const std::uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

// The fields of the format chunk that decoding needs.
struct Format {
  std::uint32_t sample_rate;
  std::uint16_t channels;
  std::uint16_t block_align;
  std::uint16_t bits_per_sample;
  SampleFormat format;
};

// The first format chunk; `size` bytes at `p` lie inside the input.
Result<Format, Error> parse_fmt(const std::uint8_t* p, std::uint64_t size) {
  if (size < 16) return Error(Truncated{16, size, "fmt chunk"});
  const std::uint16_t tag = le16(p);
  const std::uint16_t channels = le16(p + 2);
  const std::uint32_t rate = le32(p + 4);
  const std::uint16_t block_align = le16(p + 12);
  const std::uint16_t bits = le16(p + 14);

  SampleFormat format;
  if (tag == 3) {
    if (bits != 32 && bits != 64) return Error(Unsupported{kBitDepth});
    format = SampleFormat::Float;
  } else if (tag == 1) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return Error(Unsupported{kBitDepth});
    format = SampleFormat::Pcm;
  } else {
    return Error(Unsupported{kFormatTag});
  }
  if (channels == 0) return Error(BadValue{"zero channels"});
  if (rate == 0) return Error(BadValue{"zero sample rate"});
  // 32-bit product: a frame can be wider than 65535 bytes, and then never matches.
  if (std::uint32_t{block_align} != std::uint32_t{channels} * (std::uint32_t{bits} / 8u)) {
    return Error(BadValue{"block_align differs from channels * bits_per_sample / 8"});
  }
  return Format{rate, channels, block_align, bits, format};
}

struct Chunks {
  Format fmt;
  const std::uint8_t* data;  // payload of the first data chunk
  std::uint64_t data_size;
};

// One pass over the chunk headers, from offset 12, stopping as soon as the
// first format chunk and the first data chunk are both known. Every chunk
// reached must fit in the input, whatever its identifier.
Result<Chunks, Error> walk(const std::uint8_t* bytes, std::uint64_t len) {
  std::optional<Format> fmt;
  const std::uint8_t* data = nullptr;
  std::uint64_t data_size = 0;
  std::uint64_t pos = 12;
  // pos is at most len + 1 (a missing final pad byte), so pos + 8 cannot wrap.
  while (pos + 8 <= len) {
    const std::uint8_t* head = bytes + pos;
    const std::uint64_t size = le32(head + 4);
    const std::uint64_t room = len - pos - 8;
    if (size > room) return Error(Truncated{size, room, "riff chunk payload"});
    const std::uint8_t* payload = head + 8;
    if (id_is(head, "data")) {
      if (data == nullptr) {
        data = payload;
        data_size = size;
      }
    } else if (id_is(head, "fmt ")) {
      if (!fmt) {
        Result<Format, Error> parsed = parse_fmt(payload, size);
        if (!parsed) return parsed.error();
        fmt = parsed.value();
      }
    }
    if (fmt && data != nullptr) return Chunks{*fmt, data, data_size};
    pos += 8 + size + (size & 1u);
  }
  if (!fmt) return Error(BadValue{"missing fmt chunk"});
  return Error(BadValue{"missing data chunk"});
}

// NaN to 0; otherwise clamp to [-1, 1], scale to 2^31, round halves away
// from zero and clamp into the 32-bit range.
std::int32_t from_float(double x) {
  if (std::isnan(x)) return 0;
  const double y = std::clamp(x, -1.0, 1.0) * 2147483648.0;
  const double r = y >= 0.0 ? y + 0.5 : y - 0.5;
  return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

std::int32_t pcm8(const std::uint8_t* p) { return std::int32_t{p[0]} - 128; }
std::int32_t pcm16(const std::uint8_t* p) { return static_cast<std::int16_t>(le16(p)); }
std::int32_t pcm24(const std::uint8_t* p) {
  const std::uint32_t u = le24(p);
  return static_cast<std::int32_t>(u) - static_cast<std::int32_t>((u & 0x800000u) << 1);
}
std::int32_t pcm32(const std::uint8_t* p) { return static_cast<std::int32_t>(le32(p)); }
std::int32_t float32(const std::uint8_t* p) {
  const std::uint32_t bits = le32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return from_float(static_cast<double>(f));
}
std::int32_t float64(const std::uint8_t* p) {
  const std::uint64_t bits = le64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return from_float(d);
}

// Frames are packed (block_align = channels * width), so sample i of the
// interleaved output starts at byte i * width of the payload.
// The width is a constant of each loop so that the compiler can vectorise it.
template <std::int32_t (*Convert)(const std::uint8_t*), std::size_t Width>
void convert_all(const std::uint8_t* data, std::size_t count, std::int32_t* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = Convert(data + i * Width);
}

}  // namespace

Result<Layout, digest::Error> inspect(const std::uint8_t* bytes, std::size_t len) {
  if (len < 12) return Error(Truncated{12, len, "riff header"});
  if (!id_is(bytes, "RIFF")) return Error(InvalidMagic{"riff signature"});
  if (!id_is(bytes + 8, "WAVE")) return Error(InvalidMagic{"wave form type"});
  // The RIFF size field (bytes 4..7) is not trusted: the walk covers the whole input.

  Result<Chunks, Error> found = walk(bytes, len);
  if (!found) return found.error();
  const Chunks& c = found.value();
  const Format& f = c.fmt;
  // At most data_size samples (fewer than 2^32); a trailing partial frame is dropped.
  const std::uint64_t count = c.data_size / f.block_align * f.channels;
  return Layout{f.sample_rate, f.channels, f.bits_per_sample, f.format, c.data, static_cast<std::size_t>(count)};
}

void decode_samples(const Layout& layout, std::size_t first, std::size_t count, std::int32_t* out) {
  const std::uint8_t* data = layout.data + first * (layout.bits_per_sample / 8u);
  if (layout.format == SampleFormat::Float) {
    if (layout.bits_per_sample == 32)
      convert_all<float32, 4>(data, count, out);
    else
      convert_all<float64, 8>(data, count, out);
    return;
  }
  switch (layout.bits_per_sample) {
    case 8:
      convert_all<pcm8, 1>(data, count, out);
      break;
    case 16:
      convert_all<pcm16, 2>(data, count, out);
      break;
    case 24:
      convert_all<pcm24, 3>(data, count, out);
      break;
    default:
      convert_all<pcm32, 4>(data, count, out);
      break;
  }
}

Result<Wav, digest::Error> decode(const std::uint8_t* bytes, std::size_t len) {
  Result<Layout, Error> found = inspect(bytes, len);
  if (!found) return found.error();
  const Layout& l = found.value();
  std::vector<std::int32_t> samples;
  if (l.samples > samples.max_size()) throw std::bad_alloc();
  samples.resize(l.samples);
  decode_samples(l, 0, l.samples, samples.data());
  return Wav{std::move(samples), l.sample_rate, l.channels, l.bits_per_sample, l.format};
}

}  // namespace vesk::wav
