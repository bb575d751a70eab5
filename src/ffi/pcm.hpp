// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::ffi {

// PCM input bytes to samples: sample i is the little-endian two's-complement
// value of bytes 4i..4i+3. Reads byte by byte, so any alignment works.
// `len` is a multiple of 4: the caller has checked it, this asserts it.
std::vector<std::int32_t> pcm_i32_le(const std::uint8_t* bytes, std::size_t len);

// The same conversion of `count` samples into caller storage.
void pcm_i32_le(const std::uint8_t* bytes, std::size_t count, std::int32_t* out);

}  // namespace vesk::ffi
