// SPDX-License-Identifier: MIT
#include "reference/signature_stream.hpp"

#include "reference/byte_writer.hpp"

namespace vesk::reference {

// Serialises a signature with a mask derived from its peaks. The mask takes the first peak of each
// run of equal frames, which is the window's lowest band only if the peaks are ascending.
std::uint64_t first_band_mask(const std::vector<peaks::Peak>& peaks) {
  std::uint64_t mask = 0;
  std::uint32_t previous = 0xFFFFFFFFu;  // no window number reaches it
  for (const peaks::Peak& p : peaks) {
    // Peaks (0,3), (0,7), (2,5) set bits 3 and 5, giving 0x28.
    if (p.frame != previous) mask |= std::uint64_t{1} << (p.band % 64u);
    previous = p.frame;
  }
  return mask;
}

Buffer signature_stream(const peaks::Signature& signature) {
  const auto& peaks = signature.peaks;
  Buffer out(16 + 6 * peaks.size());
  ByteWriter w(out.data());
  w.be32(signature.frames);
  w.be32(static_cast<std::uint32_t>(peaks.size()));
  w.be64(first_band_mask(peaks));
  for (const peaks::Peak& p : peaks) {
    w.be32(p.frame);
    w.be16(p.band);
  }
  return out;
}

}  // namespace vesk::reference
