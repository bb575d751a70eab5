// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

#include "fft/plan.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"

namespace vesk::ffi {

// Signature of a clip given as PCM input bytes, read in place: the samples
// are never materialised as a whole. `pcm_len` and `channels` have passed
// pcm_args_valid (asserted), so the channel count fits 16 bits.
Result<peaks::Signature> pcm_signature(const std::uint8_t* pcm, std::size_t pcm_len, std::uint32_t channels,
                                       fft::Kernel kernel = fft::Kernel::Auto);

}  // namespace vesk::ffi
