// SPDX-License-Identifier: MIT
// The butterfly stages of a plan with AVX2 and hardware fused multiply-adds,
// two butterflies per instruction. Each lane performs exactly the portable
// butterfly's operations (the products rounded first, then one fused
// multiply-add per part, then the sum and difference), so the output is
// bit-identical; only the instruction selection differs.
#pragma once

#include <cstddef>

#include "fft/fft.hpp"

namespace vesk::fft::detail {

// Stages of length 2 to n on bit-reversed data. `tw[h + k]` holds (cos, sin)
// and `rot[h + k]` holds (-sin, cos) of twiddle k of the stage of half-length h.
void stages_avx2_fma(Complex* data, std::size_t n, const Complex* tw, const Complex* rot);

}  // namespace vesk::fft::detail
