// SPDX-License-Identifier: MIT
// Reading a signature stream back into a Signature, for signatures that were
// stored outside the library (a reference database) and are loaded again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peaks/peaks.hpp"
#include "result.hpp"

namespace vesk::reference {

// The stream as signature_stream writes it, checked in full: the length is
// exactly 16 + 6 * peak count, the peaks are strictly ascending, every band
// is one that peaks::signature can produce (0..58), every frame lies below
// the frame count, and the first-band mask is the one the peaks give. Any
// other stream fails with a text that says what is wrong; only a stream that
// signature_stream could have written is accepted, so
// signature_stream(parse_signature_stream(s)) == s.
Result<peaks::Signature> parse_signature_stream(const std::uint8_t* bytes, std::size_t len);

}  // namespace vesk::reference
