// SPDX-License-Identifier: MIT
#include "ffi/pcm.hpp"

#include <cassert>

namespace vesk::ffi {

// Assembles 32-bit samples from little-endian bytes; the vector overload sizes its result and
// fills it through the pointer overload.
void pcm_i32_le(const std::uint8_t* bytes, std::size_t count, std::int32_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* b = bytes + 4 * i;
    // Widening before the shift keeps b[3] << 24 out of signed int. Bytes 00 00 00 80 give
    // 0x80000000, stored as -2147483648.
    const std::uint32_t u =
        std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
    out[i] = static_cast<std::int32_t>(u);  // two's complement, well-defined since C++20 and on every target
  }
}

std::vector<std::int32_t> pcm_i32_le(const std::uint8_t* bytes, std::size_t len) {
  assert(len % 4 == 0);
  std::vector<std::int32_t> samples(len / 4);
  pcm_i32_le(bytes, samples.size(), samples.data());
  return samples;
}

}  // namespace vesk::ffi
