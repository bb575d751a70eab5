// SPDX-License-Identifier: MIT
#pragma once

#include "buffer.hpp"
#include "wav/wav.hpp"

namespace vesk::reference {

// The decoded-audio stream: big-endian u32 sample rate, u16 channels, u16 bits
// per sample, u32 frame count, u32 sample count, then every sample as 4
// little-endian bytes. Exactly 16 + 4n bytes. Needs wav.channels >= 1 and
// fewer than 2^32 samples, as every decoded file has (asserted).
Buffer decode_stream(const wav::Wav& wav);

}  // namespace vesk::reference
