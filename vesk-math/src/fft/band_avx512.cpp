// SPDX-License-Identifier: MIT
#include "fft/band_kernels.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  define VESK_FFT_HAVE_X86 1
#  include <immintrin.h>
// GCC 12 reports its own _mm512_undefined_pd(), used inside the unpack and
// reduce intrinsics, as maybe uninitialised.
#  if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  endif
#else
#  define VESK_FFT_HAVE_X86 0
#endif

namespace vesk::fft::detail {

#if VESK_FFT_HAVE_X86

bool cpu_has_avx512() { return __builtin_cpu_supports("avx512f"); }

namespace {

#  define VESK_AVX512 __attribute__((target("avx512f"), always_inline)) inline

using V = __m512d;

// u, v = u + v * w, u - v * w.
VESK_AVX512 void butterfly(V& ur, V& ui, V& vr, V& vi, V c, V s, V ns) {
  const V a = _mm512_mul_pd(ns, vi);
  const V b = _mm512_mul_pd(c, vi);
  const V tr = _mm512_fmadd_pd(vr, c, a);
  const V ti = _mm512_fmadd_pd(vr, s, b);
  vr = _mm512_sub_pd(ur, tr);
  vi = _mm512_sub_pd(ui, ti);
  ur = _mm512_add_pd(ur, tr);
  ui = _mm512_add_pd(ui, ti);
}

// u = u + v * w only: the difference leads to no wanted bin.
VESK_AVX512 void butterfly_lo(V& ur, V& ui, V vr, V vi, V c, V s, V ns) {
  const V a = _mm512_mul_pd(ns, vi);
  const V b = _mm512_mul_pd(c, vi);
  ur = _mm512_add_pd(ur, _mm512_fmadd_pd(vr, c, a));
  ui = _mm512_add_pd(ui, _mm512_fmadd_pd(vr, s, b));
}

// Stages of half-length h, 2h and 4h on the 8 vectors at offsets k + j * h of
// one block, held in registers.
VESK_AVX512 void three_stages(V* r, V* i, const BandArgs& a, std::size_t h, std::size_t k) {
#  pragma GCC unroll 8
  for (int st = 0; st < 3; ++st) {
    const std::size_t hh = h << st;
    const int d = 1 << st;
#  pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      if ((j & d) != 0) continue;
      const std::size_t t = hh + k + static_cast<std::size_t>(j & (d - 1)) * h;
      butterfly(r[j], i[j], r[j + d], i[j + d], _mm512_set1_pd(a.cos[t]), _mm512_set1_pd(a.sin[t]),
                _mm512_set1_pd(a.neg_sin[t]));
    }
  }
}

// r[l] becomes lane l of the old r[0..7].
VESK_AVX512 void transpose(V* r) {
  const V a0 = _mm512_unpacklo_pd(r[0], r[1]);
  const V a1 = _mm512_unpackhi_pd(r[0], r[1]);
  const V a2 = _mm512_unpacklo_pd(r[2], r[3]);
  const V a3 = _mm512_unpackhi_pd(r[2], r[3]);
  const V a4 = _mm512_unpacklo_pd(r[4], r[5]);
  const V a5 = _mm512_unpackhi_pd(r[4], r[5]);
  const V a6 = _mm512_unpacklo_pd(r[6], r[7]);
  const V a7 = _mm512_unpackhi_pd(r[6], r[7]);
  const __m512i even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  const V b0 = _mm512_permutex2var_pd(a0, even, a2);
  const V b1 = _mm512_permutex2var_pd(a1, even, a3);
  const V b2 = _mm512_permutex2var_pd(a0, odd, a2);
  const V b3 = _mm512_permutex2var_pd(a1, odd, a3);
  const V b4 = _mm512_permutex2var_pd(a4, even, a6);
  const V b5 = _mm512_permutex2var_pd(a5, even, a7);
  const V b6 = _mm512_permutex2var_pd(a4, odd, a6);
  const V b7 = _mm512_permutex2var_pd(a5, odd, a7);
  const __m512i low = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
  const __m512i high = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
  r[0] = _mm512_permutex2var_pd(b0, low, b4);
  r[1] = _mm512_permutex2var_pd(b1, low, b5);
  r[2] = _mm512_permutex2var_pd(b2, low, b6);
  r[3] = _mm512_permutex2var_pd(b3, low, b7);
  r[4] = _mm512_permutex2var_pd(b0, high, b4);
  r[5] = _mm512_permutex2var_pd(b1, high, b5);
  r[6] = _mm512_permutex2var_pd(b2, high, b6);
  r[7] = _mm512_permutex2var_pd(b3, high, b7);
}

// Fills vectors g..g+7 in bit-reversed order and runs the stages of
// half-length 1, 2 and 4 on them in registers.
VESK_AVX512 void fill_eight(const BandArgs& a, const double* head, const double* tail, std::size_t g) {
  const std::size_t half_n = a.n / 2;
  const V scale = _mm512_set1_pd(a.scale);
  V r[8];
  V i[8];
#  pragma GCC unroll 8
  for (std::size_t j = 0; j < 8; ++j) {
    const std::size_t q = a.source[g + j];
    const double* x = q < half_n ? head + q : tail + (q - half_n);
    r[j] = _mm512_mul_pd(_mm512_mul_pd(_mm512_loadu_pd(a.window + q), _mm512_loadu_pd(x)), scale);
    i[j] = _mm512_setzero_pd();
  }
  three_stages(r, i, a, 1, 0);
#  pragma GCC unroll 8
  for (std::size_t j = 0; j < 8; ++j) {
    _mm512_store_pd(a.re + 8 * (g + j), r[j]);
    _mm512_store_pd(a.im + 8 * (g + j), i[j]);
  }
}

// Stages of half-length h, 2h and 4h on vectors s + k + j * h, j = 0..7.
VESK_AVX512 void three_stages_at(const BandArgs& a, std::size_t h, std::size_t s, std::size_t k) {
  V r[8];
  V i[8];
#  pragma GCC unroll 8
  for (std::size_t j = 0; j < 8; ++j) {
    r[j] = _mm512_load_pd(a.re + 8 * (s + k + j * h));
    i[j] = _mm512_load_pd(a.im + 8 * (s + k + j * h));
  }
  three_stages(r, i, a, h, k);
#  pragma GCC unroll 8
  for (std::size_t j = 0; j < 8; ++j) {
    _mm512_store_pd(a.re + 8 * (s + k + j * h), r[j]);
    _mm512_store_pd(a.im + 8 * (s + k + j * h), i[j]);
  }
}

// The three stages that pair lanes, on vectors 8g..8g+7 (bins 8g..8g+7),
// and the band maximum. After the transpose r[l] holds lane l, the
// bit-reversed position v + V * rev(l): so r[0], r[4], r[2], r[6], r[1],
// r[5], r[3], r[7] are the eighths 0 to 7.
VESK_AVX512 double band(const BandArgs& a, std::size_t g) {
  const std::size_t vecs = a.n / 8;
  const std::size_t v0 = 8 * g;
  V r[8];
  V i[8];
#  pragma GCC unroll 8
  for (std::size_t j = 0; j < 8; ++j) {
    r[j] = _mm512_load_pd(a.re + 8 * (v0 + j));
    i[j] = _mm512_load_pd(a.im + 8 * (v0 + j));
  }
  transpose(r);
  transpose(i);
  // Twiddle v of the stages of half-length V, 2V and 4V, for v = v0..v0+7.
#  pragma GCC unroll 8
  for (std::size_t st = 0; st < 3; ++st) {
    const std::size_t t = (vecs << st) + v0;
    const V c = _mm512_loadu_pd(a.cos + t);
    const V s = _mm512_loadu_pd(a.sin + t);
    const V ns = _mm512_loadu_pd(a.neg_sin + t);
    if (st == 0) {  // eighths (0,1) (2,3) (4,5) (6,7)
      butterfly_lo(r[0], i[0], r[4], i[4], c, s, ns);
      butterfly_lo(r[2], i[2], r[6], i[6], c, s, ns);
      butterfly_lo(r[1], i[1], r[5], i[5], c, s, ns);
      butterfly_lo(r[3], i[3], r[7], i[7], c, s, ns);
    } else if (st == 1) {  // eighths (0,2) (4,6)
      butterfly_lo(r[0], i[0], r[2], i[2], c, s, ns);
      butterfly_lo(r[1], i[1], r[3], i[3], c, s, ns);
    } else {  // eighths (0,4)
      butterfly_lo(r[0], i[0], r[1], i[1], c, s, ns);
    }
  }
  const V p = _mm512_fmadd_pd(r[0], r[0], _mm512_mul_pd(i[0], i[0]));
  unsigned wanted = 0;
  for (std::size_t j = 0; j < 8; ++j) {
    if (v0 + j >= a.first && v0 + j <= a.last) wanted |= 1u << j;
  }
  // Powers are never negative, never -0 and never NaN, so the maximum of
  // the wanted ones and +0 is what strict greater-than updates from 0 give.
  return _mm512_reduce_max_pd(_mm512_maskz_mov_pd(static_cast<__mmask8>(wanted), p));
}

}  // namespace

__attribute__((target("avx512f"))) void bands_avx512(const BandArgs& a, const double* head, const double* tail,
                                                     double* bands) {
  const std::size_t vecs = a.n / 8;
  const std::size_t g_first = a.first / 8;
  const std::size_t g_last = a.last / 8;
  for (std::size_t g = 0; g < g_first; ++g) bands[g] = 0.0;

  // Fill, with the stages of half-length 1 to 4 on the way; then, while a
  // block of 64 vectors is still in the first-level cache, those of
  // half-length 8 to 32.
  std::size_t h = 8;
  if (vecs >= 64) {
    for (std::size_t s = 0; s < vecs; s += 64) {
      for (std::size_t g = s; g < s + 64; g += 8) fill_eight(a, head, tail, g);
      for (std::size_t k = 0; k < 8; ++k) three_stages_at(a, 8, s, k);
    }
    h = 64;
  } else {
    for (std::size_t g = 0; g < vecs; g += 8) fill_eight(a, head, tail, g);
  }

  // The other stages that pair whole vectors, three at a time, then singly.
  // When the last three span all the data, each run of 8 offsets finishes 8
  // whole bands, which are pooled at once.
  bool pooled = false;
  for (; 8 * h <= vecs; h *= 8) {
    if (8 * h == vecs && h >= 8) {
      for (std::size_t k0 = 0; k0 < h; k0 += 8) {
        for (std::size_t k = k0; k < k0 + 8; ++k) three_stages_at(a, h, 0, k);
        for (std::size_t j = 0; j < 8; ++j) {
          const std::size_t g = k0 / 8 + j * (h / 8);
          if (g >= g_first && g <= g_last) bands[g] = band(a, g);
        }
      }
      pooled = true;
      h *= 8;
      break;
    }
    for (std::size_t s = 0; s < vecs; s += 8 * h) {
      for (std::size_t k = 0; k < h; ++k) three_stages_at(a, h, s, k);
    }
  }
  for (; h < vecs; h *= 2) {
    for (std::size_t s = 0; s < vecs; s += 2 * h) {
      for (std::size_t k = 0; k < h; ++k) {
        double* const lr = a.re + 8 * (s + k);
        double* const li = a.im + 8 * (s + k);
        double* const hr = lr + 8 * h;
        double* const hi = li + 8 * h;
        V ur = _mm512_load_pd(lr);
        V ui = _mm512_load_pd(li);
        V vr = _mm512_load_pd(hr);
        V vi = _mm512_load_pd(hi);
        butterfly(ur, ui, vr, vi, _mm512_set1_pd(a.cos[h + k]), _mm512_set1_pd(a.sin[h + k]),
                  _mm512_set1_pd(a.neg_sin[h + k]));
        _mm512_store_pd(lr, ur);
        _mm512_store_pd(li, ui);
        _mm512_store_pd(hr, vr);
        _mm512_store_pd(hi, vi);
      }
    }
  }
  if (!pooled) {
    for (std::size_t g = g_first; g <= g_last; ++g) bands[g] = band(a, g);
  }
}

#else

bool cpu_has_avx512() { return false; }
void bands_avx512(const BandArgs&, const double*, const double*, double*) {}

#endif

}  // namespace vesk::fft::detail
