// SPDX-License-Identifier: MIT
#include "fft/band_kernels.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  define VESK_FFT_HAVE_X86 1
#  include <immintrin.h>
#else
#  define VESK_FFT_HAVE_X86 0
#endif

namespace vesk::fft::detail {

#if VESK_FFT_HAVE_X86

bool cpu_has_avx2_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

namespace {

#  define VESK_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

using V = __m256d;

// u, v = u + v * w, u - v * w.
VESK_AVX2 void butterfly(V& ur, V& ui, V& vr, V& vi, V c, V s, V ns) {
  const V a = _mm256_mul_pd(ns, vi);
  const V b = _mm256_mul_pd(c, vi);
  const V tr = _mm256_fmadd_pd(vr, c, a);
  const V ti = _mm256_fmadd_pd(vr, s, b);
  vr = _mm256_sub_pd(ur, tr);
  vi = _mm256_sub_pd(ui, ti);
  ur = _mm256_add_pd(ur, tr);
  ui = _mm256_add_pd(ui, ti);
}

// u = u + v * w only: the difference leads to no wanted bin.
VESK_AVX2 void butterfly_lo(V& ur, V& ui, V vr, V vi, V c, V s, V ns) {
  const V a = _mm256_mul_pd(ns, vi);
  const V b = _mm256_mul_pd(c, vi);
  ur = _mm256_add_pd(ur, _mm256_fmadd_pd(vr, c, a));
  ui = _mm256_add_pd(ui, _mm256_fmadd_pd(vr, s, b));
}

// Stages of half-length h and 2h on the 4 vectors at offsets k + j * h of one
// block, held in registers.
VESK_AVX2 void two_stages(V* r, V* i, const BandArgs& a, std::size_t h, std::size_t k) {
#  pragma GCC unroll 8
  for (int st = 0; st < 2; ++st) {
    const std::size_t hh = h << st;
    const int d = 1 << st;
#  pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
      if ((j & d) != 0) continue;
      const std::size_t t = hh + k + static_cast<std::size_t>(j & (d - 1)) * h;
      butterfly(r[j], i[j], r[j + d], i[j + d], _mm256_set1_pd(a.cos[t]), _mm256_set1_pd(a.sin[t]),
                _mm256_set1_pd(a.neg_sin[t]));
    }
  }
}

// r[l] becomes lane l of the old r[0..3].
VESK_AVX2 void transpose(V* r) {
  const V t0 = _mm256_unpacklo_pd(r[0], r[1]);
  const V t1 = _mm256_unpackhi_pd(r[0], r[1]);
  const V t2 = _mm256_unpacklo_pd(r[2], r[3]);
  const V t3 = _mm256_unpackhi_pd(r[2], r[3]);
  r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Fills vectors g..g+3 in bit-reversed order and runs the stages of
// half-length 1 and 2 on them in registers.
VESK_AVX2 void fill_four(const BandArgs& a, const double* head, const double* tail, std::size_t g) {
  const std::size_t half_n = a.n / 2;
  const V scale = _mm256_set1_pd(a.scale);
  V r[4];
  V i[4];
#  pragma GCC unroll 8
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t q = a.source[g + j];
    const double* x = q < half_n ? head + q : tail + (q - half_n);
    r[j] = _mm256_mul_pd(_mm256_mul_pd(_mm256_load_pd(a.window + q), _mm256_loadu_pd(x)), scale);
    i[j] = _mm256_setzero_pd();
  }
  two_stages(r, i, a, 1, 0);
#  pragma GCC unroll 8
  for (std::size_t j = 0; j < 4; ++j) {
    _mm256_store_pd(a.re + 4 * (g + j), r[j]);
    _mm256_store_pd(a.im + 4 * (g + j), i[j]);
  }
}

// Stages of half-length h and 2h on vectors s + k + j * h, j = 0..3.
VESK_AVX2 void two_stages_at(const BandArgs& a, std::size_t h, std::size_t s, std::size_t k) {
  V r[4];
  V i[4];
#  pragma GCC unroll 8
  for (std::size_t j = 0; j < 4; ++j) {
    r[j] = _mm256_load_pd(a.re + 4 * (s + k + j * h));
    i[j] = _mm256_load_pd(a.im + 4 * (s + k + j * h));
  }
  two_stages(r, i, a, h, k);
#  pragma GCC unroll 8
  for (std::size_t j = 0; j < 4; ++j) {
    _mm256_store_pd(a.re + 4 * (s + k + j * h), r[j]);
    _mm256_store_pd(a.im + 4 * (s + k + j * h), i[j]);
  }
}

// The two stages that pair lanes, on vectors 8g..8g+7 (bins 8g..8g+7) four
// at a time, and the band maximum. After the transpose r[l] holds lane l,
// the bit-reversed position v + V * rev(l): so r[0], r[2], r[1], r[3] are
// the quarters 0 to 3.
VESK_AVX2 double band(const BandArgs& a, std::size_t g) {
  const std::size_t vecs = a.n / 4;
  double best = 0.0;
  for (std::size_t v0 = 8 * g; v0 < 8 * g + 8; v0 += 4) {
    V r[4];
    V i[4];
#  pragma GCC unroll 8
    for (std::size_t j = 0; j < 4; ++j) {
      r[j] = _mm256_load_pd(a.re + 4 * (v0 + j));
      i[j] = _mm256_load_pd(a.im + 4 * (v0 + j));
    }
    transpose(r);
    transpose(i);
    // Twiddle v of the stages of half-length V and 2V, for v = v0..v0+3.
    V c = _mm256_load_pd(a.cos + vecs + v0);
    V s = _mm256_load_pd(a.sin + vecs + v0);
    V ns = _mm256_load_pd(a.neg_sin + vecs + v0);
    butterfly_lo(r[0], i[0], r[2], i[2], c, s, ns);  // quarters (0,1)
    butterfly_lo(r[1], i[1], r[3], i[3], c, s, ns);  // quarters (2,3)
    c = _mm256_load_pd(a.cos + 2 * vecs + v0);
    s = _mm256_load_pd(a.sin + 2 * vecs + v0);
    ns = _mm256_load_pd(a.neg_sin + 2 * vecs + v0);
    butterfly_lo(r[0], i[0], r[1], i[1], c, s, ns);  // quarters (0,2)
    alignas(32) double p[4];
    _mm256_store_pd(p, _mm256_fmadd_pd(r[0], r[0], _mm256_mul_pd(i[0], i[0])));
    for (std::size_t j = 0; j < 4; ++j) {
      if (v0 + j >= a.first && v0 + j <= a.last && p[j] > best) best = p[j];
    }
  }
  return best;
}

}  // namespace

__attribute__((target("avx2,fma"))) void bands_avx2(const BandArgs& a, const double* head, const double* tail,
                                                    double* bands) {
  const std::size_t vecs = a.n / 4;
  const std::size_t g_first = a.first / 8;
  const std::size_t g_last = a.last / 8;
  for (std::size_t g = 0; g < g_first; ++g) bands[g] = 0.0;

  // Fill, with the stages of half-length 1 and 2 on the way; then, while a
  // block of 16 vectors is still in the first-level cache, those of
  // half-length 4 and 8.
  for (std::size_t s = 0; s < vecs; s += 16) {
    for (std::size_t g = s; g < s + 16; g += 4) fill_four(a, head, tail, g);
    for (std::size_t k = 0; k < 4; ++k) two_stages_at(a, 4, s, k);
  }

  // The other stages that pair whole vectors, two at a time, then singly.
  // When the last two span all the data, each run of 8 offsets finishes 4
  // whole bands, which are pooled at once.
  std::size_t h = 16;
  bool pooled = false;
  for (; 4 * h <= vecs; h *= 4) {
    if (4 * h == vecs) {
      for (std::size_t k0 = 0; k0 < h; k0 += 8) {
        for (std::size_t k = k0; k < k0 + 8; ++k) two_stages_at(a, h, 0, k);
        for (std::size_t j = 0; j < 4; ++j) {
          const std::size_t g = k0 / 8 + j * (h / 8);
          if (g >= g_first && g <= g_last) bands[g] = band(a, g);
        }
      }
      pooled = true;
      h *= 4;
      break;
    }
    for (std::size_t s = 0; s < vecs; s += 4 * h) {
      for (std::size_t k = 0; k < h; ++k) two_stages_at(a, h, s, k);
    }
  }
  for (; h < vecs; h *= 2) {
    for (std::size_t s = 0; s < vecs; s += 2 * h) {
      for (std::size_t k = 0; k < h; ++k) {
        double* const lr = a.re + 4 * (s + k);
        double* const li = a.im + 4 * (s + k);
        double* const hr = lr + 4 * h;
        double* const hi = li + 4 * h;
        V ur = _mm256_load_pd(lr);
        V ui = _mm256_load_pd(li);
        V vr = _mm256_load_pd(hr);
        V vi = _mm256_load_pd(hi);
        butterfly(ur, ui, vr, vi, _mm256_set1_pd(a.cos[h + k]), _mm256_set1_pd(a.sin[h + k]),
                  _mm256_set1_pd(a.neg_sin[h + k]));
        _mm256_store_pd(lr, ur);
        _mm256_store_pd(li, ui);
        _mm256_store_pd(hr, vr);
        _mm256_store_pd(hi, vi);
      }
    }
  }
  if (!pooled) {
    for (std::size_t g = g_first; g <= g_last; ++g) bands[g] = band(a, g);
  }
}

#else

bool cpu_has_avx2_fma() { return false; }
void bands_avx2(const BandArgs&, const double*, const double*, double*) {}

#endif

}  // namespace vesk::fft::detail
