// SPDX-License-Identifier: MIT
// Writes fixed-width integers into a preallocated byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::reference {

// Cursor that stores integers byte by byte, moving past each one; the caller must size the buffer
// for every write beforehand.
class ByteWriter {
 public:
  explicit ByteWriter(std::uint8_t* at) : p_(at) {}

  void be16(std::uint16_t v) { put_be(v, 2); }
  void be32(std::uint32_t v) { put_be(v, 4); }
  void be64(std::uint64_t v) { put_be(v, 8); }
  void le32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }

 private:
  void put_be(std::uint64_t v, int bytes) {
    // Highest byte first: be16(0x1234) stores 0x12, then 0x34.
    for (int i = bytes - 1; i >= 0; --i) *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }

  std::uint8_t* p_;
};

}  // namespace vesk::reference
