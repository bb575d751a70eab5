// SPDX-License-Identifier: MIT
// Fingerprint of a WAV file recorded at 44100 Hz.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fft/plan.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"

namespace vesk {

inline constexpr const char* kWrongSampleRate = "wav sample rate ≠ 44100 Hz";

// Decodes the file and computes its peak signature. Fails with the reader's
// message text, or with kWrongSampleRate for any rate but exactly 44100 Hz
// (no resampling). Samples enter at the scale the reader leaves them.
Result<peaks::Signature> signature_of_wav(const std::uint8_t* bytes, std::size_t len,
                                          fft::Kernel kernel = fft::Kernel::Auto);

}  // namespace vesk
