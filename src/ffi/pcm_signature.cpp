// SPDX-License-Identifier: MIT
#include "ffi/pcm_signature.hpp"

#include <cassert>
#include <vector>

#include "ffi/call_frame.hpp"
#include "ffi/pcm.hpp"

namespace vesk::ffi {

Result<peaks::Signature> pcm_signature(const std::uint8_t* pcm, std::size_t pcm_len, std::uint32_t channels) {
  assert(pcm_args_valid(pcm_len, channels));
  const std::vector<std::int32_t> samples = pcm_i32_le(pcm, pcm_len);
  return peaks::signature(samples, static_cast<std::uint16_t>(channels));
}

}  // namespace vesk::ffi
