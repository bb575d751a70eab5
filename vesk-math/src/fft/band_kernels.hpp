// SPDX-License-Identifier: MIT
// The vector kernels of BandPlan. Each is compiled for its own instruction
// set and written entirely in explicit intrinsics, and each lane performs
// exactly the portable butterfly's operations (both products rounded, one
// fused multiply-add per part, then the sum and difference).
//
// Layout: with L lanes, the n values form V = n / L vectors. Lane l of vector
// v holds position v + V * rev(l) of the bit-reversed data (rev over log2 L
// bits), which is input value L * rev(v) + l (rev over log2 V bits): every
// vector is filled from L consecutive input values, and every stage of
// half-length below V pairs whole vectors. The last log2 L stages pair lanes;
// they run after an L x L transpose and only for the lanes that lead to bins
// first..last, which all lie in lane 0 because last < n / 8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::fft::detail {

struct BandArgs {
  std::size_t n;
  std::size_t first;
  std::size_t last;
  const double* window;
  double scale;
  const double* cos;  // index h + k: twiddle k of the stage of half-length h
  const double* sin;
  const double* neg_sin;        // exactly -sin
  const std::uint32_t* source;  // per vector, its first input value
  double* re;                   // scratch, n values, 64-byte aligned
  double* im;                   // scratch, n values, 64-byte aligned
};

bool cpu_has_avx2_fma();
bool cpu_has_avx512();

void bands_avx2(const BandArgs& a, const double* head, const double* tail, double* bands);
void bands_avx512(const BandArgs& a, const double* head, const double* tail, double* bands);

}  // namespace vesk::fft::detail
