// SPDX-License-Identifier: MIT
#include "fft/plan.hpp"

#include "fft/plan_avx2.hpp"

#include <limits>
#include <utility>

namespace vesk::fft {

std::optional<Plan> Plan::create(std::size_t n, Kernel kernel) {
  if (!is_power_of_two(n) || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  Plan plan(n);

  std::size_t j = 0;
  for (std::size_t i = 1; i < n; ++i) {
    std::size_t bit = n >> 1;
    while ((j & bit) != 0) {
      j &= ~bit;
      bit >>= 1;
    }
    j |= bit;
    if (i < j) plan.swaps_.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
  }

  plan.twiddles_.assign(n, Complex{0.0, 0.0});
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len >> 1;
    for (std::size_t k = 0; k < half; ++k) {
      Complex& tw = plan.twiddles_[half + k];
      sin_cos(twiddle_angle(k, len), &tw.im, &tw.re);
    }
  }
  plan.simd_ = kernel == Kernel::Auto && n >= 4 && detail::avx2_fma_available();
  if (plan.simd_) {
    plan.rotated_.resize(n);
    for (std::size_t i = 0; i < n; ++i) plan.rotated_[i] = Complex{-plan.twiddles_[i].im, plan.twiddles_[i].re};
  }
  return plan;
}

void Plan::transform(Complex* data) const {
  for (const auto& [a, b] : swaps_) std::swap(data[a], data[b]);
  if (simd_) {
    detail::stages_avx2_fma(data, n_, twiddles_.data(), rotated_.data());
    return;
  }
  for (std::size_t len = 2; len <= n_; len <<= 1) {
    const std::size_t half = len >> 1;
    const Complex* tw = twiddles_.data() + half;
    for (std::size_t s = 0; s + len <= n_; s += len) {
      Complex* lo = data + s;
      Complex* hi = lo + half;
      for (std::size_t k = 0; k < half; ++k) butterfly(lo[k], hi[k], tw[k].re, tw[k].im);
    }
  }
}

}  // namespace vesk::fft
