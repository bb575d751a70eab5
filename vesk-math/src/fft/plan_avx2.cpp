// SPDX-License-Identifier: MIT
#include "fft/plan_avx2.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  define VESK_FFT_HAVE_AVX2 1
#  include <immintrin.h>
#else
#  define VESK_FFT_HAVE_AVX2 0
#endif

namespace vesk::fft::detail {

#if VESK_FFT_HAVE_AVX2

// Only this function is compiled for AVX2/FMA, and it is written entirely in
// explicit intrinsics, so no other code can pick up contracted operations.
__attribute__((target("avx2,fma"))) void stages_avx2_fma(Complex* data, std::size_t n, const Complex* tw,
                                                         const Complex* rot) {
  double* const d = reinterpret_cast<double*>(data);
  // Handled apart because the main loop takes two butterflies per step and this stage has only one
  // per block.
  if (n >= 2) {
    // Half-length 1: one butterfly per block, in 128-bit lanes.
    const __m128d c = _mm_loadu_pd(reinterpret_cast<const double*>(tw + 1));
    const __m128d r = _mm_loadu_pd(reinterpret_cast<const double*>(rot + 1));
    for (std::size_t s = 0; s < n; s += 2) {
      double* lo = d + 2 * s;
      double* hi = lo + 2;
      const __m128d v = _mm_loadu_pd(hi);
      const __m128d prod = _mm_mul_pd(_mm_unpackhi_pd(v, v), r);  // (-sin * im, cos * im)
      // The low lane becomes re * cos + prod and the high lane re * sin + prod, which is the t of
      // detail::butterfly.
      const __m128d t = _mm_fmadd_pd(_mm_movedup_pd(v), c, prod);
      const __m128d u = _mm_loadu_pd(lo);
      _mm_storeu_pd(lo, _mm_add_pd(u, t));
      _mm_storeu_pd(hi, _mm_sub_pd(u, t));
    }
  }
  for (std::size_t len = 4; len <= n; len <<= 1) {
    const std::size_t half = len >> 1;
    const double* const c = reinterpret_cast<const double*>(tw + half);
    const double* const r = reinterpret_cast<const double*>(rot + half);
    // n is a power of two, so len divides it and the last block ends exactly at n.
    for (std::size_t s = 0; s < n; s += len) {
      double* const lo = d + 2 * s;
      double* const hi = lo + 2 * half;
      // half is even from len = 4 on, so steps of two leave no remainder.
      for (std::size_t k = 0; k < half; k += 2) {
        const __m256d v = _mm256_loadu_pd(hi + 2 * k);
        // For v = (a, b, c, d), which is two complex values, 0xF yields (b, b, d, d), and movedup
        // below gives (a, a, c, c).
        const __m256d prod = _mm256_mul_pd(_mm256_permute_pd(v, 0xF), _mm256_loadu_pd(r + 2 * k));
        const __m256d t = _mm256_fmadd_pd(_mm256_movedup_pd(v), _mm256_loadu_pd(c + 2 * k), prod);
        const __m256d u = _mm256_loadu_pd(lo + 2 * k);
        _mm256_storeu_pd(lo + 2 * k, _mm256_add_pd(u, t));
        _mm256_storeu_pd(hi + 2 * k, _mm256_sub_pd(u, t));
      }
    }
  }
}

#else

// Gives builds without the intrinsics a definition to link; it leaves data unchanged, so a plan's
// simd_ must stay false there.
void stages_avx2_fma(Complex*, std::size_t, const Complex*, const Complex*) {}

#endif

}  // namespace vesk::fft::detail
