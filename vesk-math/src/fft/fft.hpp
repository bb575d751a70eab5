// SPDX-License-Identifier: MIT
// Radix-2 complex FFT with a fixed order of operations.
//
// The transform is the forward DFT with a negative exponent and no scaling:
// X[m] = sum_j x[j] * exp(-2*pi*i*j*m/n). Every twiddle factor is the sine and
// cosine of its own angle, evaluated jointly, and each butterfly product uses
// fused multiply-adds in one fixed way, so results are bit-for-bit repeatable.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::fft {

struct Complex {
  double re;
  double im;
};

// Text of the one refusal: a length that is not a power of two.
inline constexpr const char* kLengthNotPowerOfTwo = "fft length must be a power of two";

// True when n is 1, 2, 4, ... (0 is not a power of two).
constexpr bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// -2*pi rounded to the nearest double.
inline constexpr double kMinusTwoPi = -6.283185307179586;

// In-place transform of n values on caller storage. Returns false, with the
// data untouched, when n is not a power of two. Allocates nothing.
[[nodiscard]] bool fft(Complex* data, std::size_t n);
[[nodiscard]] inline bool fft(std::vector<Complex>& data) { return fft(data.data(), data.size()); }

// Transform of n real values into a new array of n complex values (the whole
// spectrum). An empty input gives an empty array; any other length that is
// not a power of two gives nullopt.
std::optional<std::vector<Complex>> fft_real(const double* input, std::size_t n);
inline std::optional<std::vector<Complex>> fft_real(const std::vector<double>& input) {
  return fft_real(input.data(), input.size());
}

namespace detail {

// sin and cos of one angle in one evaluation where the C library offers it.
void sin_cos(double theta, double* s, double* c);

// The angle of twiddle k of a butterfly stage of length len.
inline double twiddle_angle(std::size_t k, std::size_t len) {
  return (static_cast<double>(k) * kMinusTwoPi) / static_cast<double>(len);
}

// One butterfly: t = v * (c + i s) with the products rounded first, then
// u + t and u - t. Shared by the per-butterfly and the planned transform.
inline void butterfly(Complex& lo, Complex& hi, double c, double s) {
  const Complex v = hi;
  const double neg_s_im = (-s) * v.im;
  const double c_im = c * v.im;
  const Complex t{std::fma(v.re, c, neg_s_im), std::fma(v.re, s, c_im)};
  const Complex u = lo;
  lo = Complex{u.re + t.re, u.im + t.im};
  hi = Complex{u.re - t.re, u.im - t.im};
}

// Calls swap(i, j) for every pair i < j of the bit-reversal permutation of a
// power-of-two length n, i ascending.
template <class Swap>
void for_each_bit_reversal_pair(std::size_t n, Swap&& swap) {
  std::size_t j = 0;
  for (std::size_t i = 1; i < n; ++i) {
    std::size_t bit = n >> 1;
    while ((j & bit) != 0) {
      j &= ~bit;
      bit >>= 1;
    }
    j |= bit;
    if (i < j) swap(i, j);
  }
}

}  // namespace detail
}  // namespace vesk::fft
