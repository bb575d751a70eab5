// SPDX-License-Identifier: MIT
// Builds small RIFF/WAVE files in memory, well-formed or deliberately broken,
// for the tests and the fuzz seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace wavb {

using Bytes = std::vector<std::uint8_t>;

inline void put_le(Bytes& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_id(Bytes& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(id[i]));
}

// The format chunk's payload. block_align defaults to the consistent value.
struct Fmt {
  Fmt(std::uint16_t tag_ = 1, std::uint16_t channels_ = 1, std::uint32_t rate_ = 44100, std::uint16_t bits_ = 16,
      std::optional<std::uint16_t> block_align_ = std::nullopt)
      : tag(tag_), channels(channels_), rate(rate_), bits(bits_), block_align(block_align_) {}

  std::uint16_t tag;
  std::uint16_t channels;
  std::uint32_t rate;
  std::uint16_t bits;
  std::optional<std::uint16_t> block_align;
  std::size_t extra = 0;  // bytes after the first 16 (extension size and body)

  Bytes payload() const {
    Bytes p;
    const auto align = block_align.value_or(static_cast<std::uint16_t>(channels * (bits / 8)));
    put_le(p, tag, 2);
    put_le(p, channels, 2);
    put_le(p, rate, 4);
    put_le(p, std::uint64_t{rate} * align, 4);
    put_le(p, align, 2);
    put_le(p, bits, 2);
    p.resize(p.size() + extra, 0);
    return p;
  }
};

class File {
 public:
  // A chunk whose size field is the payload's length; an odd-sized one is
  // followed by its pad byte unless `pad` is false.
  File& chunk(const char* id, const Bytes& payload, bool pad = true) {
    return lying(id, static_cast<std::uint32_t>(payload.size()), payload, pad && payload.size() % 2 == 1);
  }
  // A chunk header that declares `size` followed by `payload`, whatever its length.
  File& lying(const char* id, std::uint32_t size, const Bytes& payload = {}, bool pad = false) {
    put_id(body_, id);
    put_le(body_, size, 4);
    body_.insert(body_.end(), payload.begin(), payload.end());
    if (pad) body_.push_back(0);
    return *this;
  }
  File& fmt(const Fmt& f) { return chunk("fmt ", f.payload()); }
  File& data(const Bytes& payload, bool pad = true) { return chunk("data", payload, pad); }
  File& raw(const Bytes& tail) {
    body_.insert(body_.end(), tail.begin(), tail.end());
    return *this;
  }
  // The RIFF size field; by default the length of what follows it.
  File& riff_size(std::uint32_t size) {
    riff_size_ = size;
    return *this;
  }

  Bytes bytes() const {
    Bytes b;
    put_id(b, "RIFF");
    put_le(b, riff_size_.value_or(static_cast<std::uint32_t>(body_.size() + 4)), 4);
    put_id(b, "WAVE");
    b.insert(b.end(), body_.begin(), body_.end());
    return b;
  }

 private:
  Bytes body_;
  std::optional<std::uint32_t> riff_size_;
};

// A format chunk followed by a data chunk.
inline Bytes simple(const Fmt& f, const Bytes& data) { return File().fmt(f).data(data).bytes(); }

// Sample payloads.
template <class T>
Bytes le(std::initializer_list<T> values, int width = sizeof(T)) {
  Bytes b;
  for (const T v : values) put_le(b, static_cast<std::uint64_t>(v), width);
  return b;
}
inline Bytes le_i32(const std::vector<std::int32_t>& values) {
  Bytes b;
  for (const std::int32_t v : values) put_le(b, static_cast<std::uint32_t>(v), 4);
  return b;
}
// IEEE 754 values by their bit patterns (float with U = uint32_t, double with uint64_t).
template <class U, class T>
Bytes ieee(std::initializer_list<T> values) {
  static_assert(sizeof(U) == sizeof(T), "bit pattern and value differ in width");
  Bytes b;
  for (const T v : values) {
    U u;
    std::memcpy(&u, &v, sizeof u);
    put_le(b, u, sizeof u);
  }
  return b;
}
inline Bytes f32(std::initializer_list<float> values) { return ieee<std::uint32_t>(values); }
inline Bytes f64(std::initializer_list<double> values) { return ieee<std::uint64_t>(values); }

}  // namespace wavb
