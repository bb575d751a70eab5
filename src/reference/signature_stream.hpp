// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <vector>

#include "buffer.hpp"
#include "peaks/peaks.hpp"

namespace vesk::reference {

// The signature stream: u32 frames, u32 peak count, u64 first-band mask, then
// 6 bytes per peak (u32 frame, u16 band), all big-endian. Exactly 16 + 6n bytes.
Buffer signature_stream(const peaks::Signature& signature);

// Bit (band mod 64) set for the lowest peak band of every window with peaks.
std::uint64_t first_band_mask(const std::vector<peaks::Peak>& peaks);

}  // namespace vesk::reference
