// SPDX-License-Identifier: MIT
#include "packed_peaks.hpp"

#include <array>
#include <cstring>

#include "varint.hpp"

namespace vesk::tool {
namespace {

// Layout: varint window count, varint peak count, the peaks, then the
// checksum of everything before it (8 bytes, little-endian). A peak is one
// byte 63 * gap + band when its window gap from the previous peak is below
// 4 and its band below 63 (at 2.5 peaks per window nearly every peak), else
// kEscape followed by the varint gap and the varint band.
constexpr std::uint8_t kEscape = 255;
constexpr std::uint32_t kShortBands = 63;
constexpr std::uint32_t kShortGaps = 4;
constexpr std::size_t kSumBytes = 8;

// Each short form's gap (high byte) and band (low byte), read by a lookup
// rather than a division per peak.
constexpr std::array<std::uint16_t, 256> kShortForms = [] {
  std::array<std::uint16_t, 256> t{};
  for (std::uint32_t c = 0; c < kEscape; ++c)
    t[c] = static_cast<std::uint16_t>((c / kShortBands) << 8 | c % kShortBands);
  return t;
}();

// FNV-1a over 64 bits, eight lanes at a time so that it costs about a
// nanosecond per few bytes; any single damaged byte changes it.
std::uint64_t checksum(const std::uint8_t* data, std::size_t len) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h = 0xcbf29ce484222325ULL ^ len;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    h = (h ^ w) * kPrime;
    h ^= h >> 29;
  }
  for (; i < len; ++i) h = (h ^ data[i]) * kPrime;
  h ^= h >> 32;
  return h;
}

// The end of the packed peaks before their checksum, or a failure when the
// bytes do not carry theirs.
Result<const std::uint8_t*> checked_end(const std::uint8_t* data, std::size_t len) {
  if (len < kSumBytes) return Failure{"packed peaks cut short"};
  const std::uint8_t* end = data + len - kSumBytes;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kSumBytes; ++i) sum |= std::uint64_t{end[i]} << (8 * i);
  if (sum != checksum(data, len - kSumBytes)) return Failure{"packed peaks fail their checksum"};
  return end;
}

}  // namespace

std::vector<std::uint8_t> pack_peaks(const peaks::Signature& sig) {
  std::vector<std::uint8_t> out;
  out.reserve(sig.peaks.size() + 16 + kSumBytes);
  put_varint(out, sig.frames);
  put_varint(out, sig.peaks.size());
  std::uint32_t frame = 0;
  for (const peaks::Peak& p : sig.peaks) {
    const std::uint32_t gap = p.frame - frame;  // peaks ascend, so no wrap
    if (gap < kShortGaps && p.band < kShortBands) {
      out.push_back(static_cast<std::uint8_t>(gap * kShortBands + p.band));
    } else {
      out.push_back(kEscape);
      put_varint(out, gap);
      put_varint(out, p.band);
    }
    frame = p.frame;
  }
  const std::uint64_t sum = checksum(out.data(), out.size());
  for (std::size_t i = 0; i < kSumBytes; ++i) out.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  return out;
}

Result<peaks::Signature> unpack_peaks(const std::uint8_t* data, std::size_t len) {
  peaks::Signature sig;
  Result<bool> r = unpack_peaks_into(data, len, sig);
  if (!r) return r.error();
  return sig;
}

Result<std::uint32_t> packed_windows(const std::uint8_t* data, std::size_t len) {
  Result<const std::uint8_t*> end = checked_end(data, len);
  if (!end) return end.error();
  const std::uint8_t* p = data;
  std::uint32_t frames = 0;
  if (!get_varint(p, end.value(), frames)) return Failure{"packed peaks cut short"};
  return frames;
}

Result<bool> unpack_peaks_into(const std::uint8_t* data, std::size_t len, peaks::Signature& sig) {
  Result<const std::uint8_t*> checked = checked_end(data, len);
  if (!checked) return checked.error();
  const std::uint8_t* end = checked.value();
  const std::uint8_t* p = data;
  std::uint32_t count = 0;
  if (!get_varint(p, end, sig.frames) || !get_varint(p, end, count)) return Failure{"packed peaks cut short"};
  // Each peak takes at least one byte: a count beyond the bytes is damage,
  // caught before it sizes an allocation.
  if (count > static_cast<std::size_t>(end - p)) return Failure{"packed peaks cut short"};
  sig.peaks.resize(count);
  std::uint64_t frame = 0;
  std::uint32_t band = 0;
  // Checked once after the loop, which then has no branch on it: frames
  // only grow, and a peak out of order is damage wherever it is.
  bool disordered = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (p == end) return Failure{"packed peaks cut short"};
    std::uint32_t gap, b;
    const std::uint8_t c = *p++;
    if (c != kEscape) {
      gap = kShortForms[c] >> 8;
      b = kShortForms[c] & 0xffu;
    } else if (!get_varint(p, end, gap) || !get_varint(p, end, b) || b > 0xffffu) {
      return Failure{"packed peaks damaged"};
    }
    frame += gap;
    disordered |= i > 0 && gap == 0 && b <= band;
    band = b;
    sig.peaks[i] = {static_cast<std::uint32_t>(frame), static_cast<std::uint16_t>(b)};
  }
  if (disordered || frame > 0xffffffffu) return Failure{"packed peaks out of order"};
  if (p != end) return Failure{"packed peaks have trailing bytes"};
  return true;
}

}  // namespace vesk::tool
