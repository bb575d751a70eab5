// SPDX-License-Identifier: MIT
// Little-endian base-128 integers, seven bits a byte, the high bit saying
// another byte follows: the index's compact forms (packed peaks, posting
// blocks) spend one byte on the small gaps they mostly hold.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk::tool {

inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// False when the bytes end first or the value passes 32 bits.
inline bool get_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& v) {
  std::uint64_t x = 0;
  for (unsigned shift = 0; shift < 35; shift += 7) {
    if (p == end) return false;
    const std::uint8_t b = *p++;
    x |= std::uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) {
      if (x > 0xffffffffu) return false;
      v = static_cast<std::uint32_t>(x);
      return true;
    }
  }
  return false;
}

}  // namespace vesk::tool
