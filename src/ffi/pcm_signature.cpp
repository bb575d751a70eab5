// SPDX-License-Identifier: MIT
#include "ffi/pcm_signature.hpp"

#include <cassert>

#include "ffi/call_frame.hpp"
#include "ffi/pcm.hpp"

namespace vesk::ffi {

Result<peaks::Signature> pcm_signature(const std::uint8_t* pcm, std::size_t pcm_len, std::uint32_t channels,
                                       fft::Kernel kernel) {
  assert(pcm_args_valid(pcm_len, channels));
  // The bytes are converted a block at a time as the signature reads them.
  const auto decode = [pcm](std::size_t first, std::size_t count, std::int32_t* out) {
    pcm_i32_le(pcm + 4 * first, count, out);
  };
  const auto c = static_cast<std::uint16_t>(channels);
  peaks::DecodedSource<decltype(decode)> source(decode, c);
  return peaks::signature(pcm_len / 4, c, source, kernel);
}

}  // namespace vesk::ffi
