// SPDX-License-Identifier: MIT
#include "reference/signature_parse.hpp"

#include <utility>
#include <vector>

#include "reference/signature_stream.hpp"

namespace vesk::reference {
namespace {

// Rebuilds a signature from big-endian bytes: the length is checked before a peak is read, each
// peak before it is stored, and the mask last, against the stored peaks. The helper shifts in one
// byte at a time, so 0x01 0x02 gives 0x0102.
std::uint64_t be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Result<peaks::Signature> parse_signature_stream(const std::uint8_t* bytes, std::size_t len) {
  if (bytes == nullptr || len < 16) return Failure{"signature stream shorter than its 16-byte header"};
  const auto frames = static_cast<std::uint32_t>(be(bytes, 4));
  const std::uint64_t count = be(bytes + 4, 4);
  const std::uint64_t mask = be(bytes + 8, 8);
  // Ties the count to the real input size before it drives the reserve and the loop: with len 28,
  // only a count of 2 passes.
  if ((len - 16) % 6 != 0 || (len - 16) / 6 != count)
    return Failure{"signature stream length does not match its peak count"};

  peaks::Signature sig;
  sig.frames = frames;
  sig.peaks.reserve(static_cast<std::size_t>(count));
  const std::uint8_t* p = bytes + 16;
  for (std::uint64_t i = 0; i < count; ++i, p += 6) {
    const peaks::Peak peak{static_cast<std::uint32_t>(be(p, 4)), static_cast<std::uint16_t>(be(p + 4, 2))};
    if (peak.band >= peaks::kBands) return Failure{"signature stream has a band above 58"};
    if (peak.frame >= frames) return Failure{"signature stream has a peak past its frame count"};
    // Strict order also rejects duplicates and puts each window's lowest band first, which
    // first_band_mask relies on.
    if (!sig.peaks.empty() && !(sig.peaks.back() < peak))
      return Failure{"signature stream peaks are not strictly ascending"};
    sig.peaks.push_back(peak);
  }
  if (first_band_mask(sig.peaks) != mask) return Failure{"signature stream first-band mask does not match its peaks"};
  return sig;
}

}  // namespace vesk::reference
