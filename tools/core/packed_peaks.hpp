// SPDX-License-Identifier: MIT
// A reference's peaks as the candidate index keeps them for rescoring: about
// one byte per peak, read back by a loop that does no more than add, so a
// query rescoring a few candidates reads them in microseconds instead of
// parsing and hashing stored signature streams. Checked on reading by a
// 64-bit checksum of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "peaks/peaks.hpp"
#include "result.hpp"

namespace vesk::tool {

// The packed form of `sig`. Any signature packs (bands up to 2^16, frames up
// to 2^32); a signature of strictly ascending peaks unpacks to itself.
std::vector<std::uint8_t> pack_peaks(const peaks::Signature& sig);

// The signature packed in [data, data + len), or a failure when the bytes
// are not one (cut short, damaged, trailing bytes, peaks out of order).
Result<peaks::Signature> unpack_peaks(const std::uint8_t* data, std::size_t len);
// The same into `out`, whose storage is reused (a reader of many packed
// signatures then allocates once); `out` is unspecified after a failure.
Result<bool> unpack_peaks_into(const std::uint8_t* data, std::size_t len, peaks::Signature& out);
// The windows of the signature packed in [data, data + len), without
// unpacking its peaks; a failure when the bytes fail their checksum.
Result<std::uint32_t> packed_windows(const std::uint8_t* data, std::size_t len);

}  // namespace vesk::tool
