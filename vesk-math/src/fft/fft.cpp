// SPDX-License-Identifier: MIT
#include "fft/fft.hpp"

#include <cmath>
#include <utility>

namespace vesk::fft {

void detail::sin_cos(double theta, double* s, double* c) {
#if defined(__GLIBC__)
  ::sincos(theta, s, c);
#else
  *s = std::sin(theta);
  *c = std::cos(theta);
#endif
}

bool fft(Complex* data, std::size_t n) {
  if (!is_power_of_two(n)) return false;
  if (n == 1) return true;

  // The stages below expect bit-reversed input, so this must come first; for n = 8 it swaps 1 with
  // 4 and 3 with 6 and leaves 0, 2, 5 and 7 in place.
  detail::for_each_bit_reversal_pair(n, [data](std::size_t i, std::size_t j) { std::swap(data[i], data[j]); });

  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len >> 1;
    for (std::size_t s = 0; s + len <= n; s += len) {
      for (std::size_t k = 0; k < half; ++k) {
        double sn = 0.0;
        double cs = 0.0;
        // Evaluated afresh for each butterfly from k and len alone, with no running product, so
        // rounding errors do not build up along k and Plan can tabulate the same bits.
        detail::sin_cos(detail::twiddle_angle(k, len), &sn, &cs);
        detail::butterfly(data[s + k], data[s + k + half], cs, sn);
      }
    }
  }
  return true;
}

std::optional<std::vector<Complex>> fft_real(const double* input, std::size_t n) {
  if (n == 0) return std::vector<Complex>{};
  if (!is_power_of_two(n)) return std::nullopt;
  std::vector<Complex> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = Complex{input[i], 0.0};
  if (!fft(out)) return std::nullopt;
  return out;
}

}  // namespace vesk::fft
