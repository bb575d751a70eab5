// SPDX-License-Identifier: MIT
#include "fft/plan.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "fft/band_kernels.hpp"
#include "fft/plan_avx2.hpp"

namespace vesk::fft {

bool kernel_available(Kernel kernel) {
  switch (kernel) {
    case Kernel::Avx2:
      return detail::cpu_has_avx2_fma();
    case Kernel::Avx512:
      return detail::cpu_has_avx512();
    default:
      return true;
  }
}

std::optional<Plan> Plan::create(std::size_t n, Kernel kernel) {
  // Swap indexes are stored as 32-bit integers, so a longer n is refused before any index could be
  // cut short.
  if (!is_power_of_two(n) || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (kernel == Kernel::Avx512 || !kernel_available(kernel)) return std::nullopt;
  Plan plan(n);
  // Each pair is recorded once, with i < j; recording both orders would make transform() swap
  // twice and undo itself.
  detail::for_each_bit_reversal_pair(n, [&plan](std::size_t i, std::size_t j) {
    plan.swaps_.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
  });

  plan.twiddles_.assign(n, Complex{0.0, 0.0});
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len >> 1;
    for (std::size_t k = 0; k < half; ++k) {
      // A stage fills indexes half to 2 * half - 1, so stages never overlap: for n = 8 they take
      // 1, then 2 to 3, then 4 to 7.
      Complex& tw = plan.twiddles_[half + k];
      detail::sin_cos(detail::twiddle_angle(k, len), &tw.im, &tw.re);
    }
  }
  // The CPU check decides Auto, which falls back to the portable loop; a forced Avx2 has already
  // passed it above. Below n = 4 no stage fills a 256-bit vector, so uses_simd() is false even for
  // a forced Avx2.
  plan.simd_ = kernel != Kernel::Portable && n >= 4 && detail::cpu_has_avx2_fma();
  if (plan.simd_) {
    plan.rotated_.resize(n);
    // This is the twiddle times i, so one multiplication by v.im yields the rounded product of
    // both parts.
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
      for (std::size_t k = 0; k < half; ++k) detail::butterfly(lo[k], hi[k], tw[k].re, tw[k].im);
    }
  }
}

namespace {

// v with its lowest `bits` bits in reverse order.
std::size_t reverse_bits(std::size_t v, unsigned bits) {
  std::size_t r = 0;
  // Bit b moves to bits - 1 - b: with 3 bits, 1 becomes 4 and 3 becomes 6.
  for (unsigned b = 0; b < bits; ++b) r |= ((v >> b) & 1u) << (bits - 1 - b);
  return r;
}

unsigned log2_of(std::size_t n) {
  unsigned b = 0;
  while ((std::size_t{1} << b) < n) ++b;
  return b;
}

}  // namespace

std::optional<BandPlan> BandPlan::create(std::size_t n, std::size_t first, std::size_t last, const double* window,
                                         double scale, Kernel kernel) {
  if (!is_power_of_two(n) || n < 64 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (first > last || last >= n / 8 || !kernel_available(kernel)) return std::nullopt;
  // Auto is resolved before it is stored, since run() and the lane count below test for a concrete
  // kernel.
  if (kernel == Kernel::Auto) {
    kernel = detail::cpu_has_avx512() ? Kernel::Avx512 : detail::cpu_has_avx2_fma() ? Kernel::Avx2 : Kernel::Portable;
  }
  BandPlan plan;
  plan.n_ = n;
  plan.first_ = first;
  plan.last_ = last;
  plan.kernel_ = kernel;
  plan.scale_ = scale;
  plan.window_.assign(window, window + n);

  if (kernel == Kernel::Portable) {
    plan.full_ = Plan::create(n, Kernel::Portable);
    plan.spectrum_.resize(n);
    return plan;
  }

  // Each twiddle from its own angle, exactly as fft::fft computes it.
  plan.cos_.assign(n, 0.0);
  plan.sin_.assign(n, 0.0);
  plan.neg_sin_.assign(n, 0.0);
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len >> 1;
    for (std::size_t k = 0; k < half; ++k) {
      detail::sin_cos(detail::twiddle_angle(k, len), &plan.sin_[half + k], &plan.cos_[half + k]);
      plan.neg_sin_[half + k] = -plan.sin_[half + k];
    }
  }
  const std::size_t lanes = kernel == Kernel::Avx512 ? 8 : 4;
  const std::size_t vecs = n / lanes;
  plan.source_.resize(vecs);
  for (std::size_t v = 0; v < vecs; ++v) {
    // With n = 64 and 8 lanes there are 8 vectors; v = 1 reverses to 4, so that vector starts at
    // input value 32.
    plan.source_[v] = static_cast<std::uint32_t>(lanes * reverse_bits(v, log2_of(vecs)));
  }
  plan.scratch_.assign(2 * n, 0.0);
  return plan;
}

void BandPlan::run(const double* head, const double* tail, double* bands) {
  const std::size_t half_n = n_ / 2;
  if (kernel_ == Kernel::Portable) {
    for (std::size_t k = 0; k < n_; ++k) {
      const double in = k < half_n ? head[k] : tail[k - half_n];
      // The products round in this order, window first; folding window and scale into one factor
      // beforehand could change the last bits.
      spectrum_[k] = Complex{window_[k] * in * scale_, 0.0};
    }
    full_->transform(spectrum_.data());
    // The caller's old values must go, because bands below first / 8 receive no bin: first = 16
    // leaves bands 0 and 1 at zero.
    for (std::size_t g = 0; g < this->bands(); ++g) bands[g] = 0.0;
    for (std::size_t i = first_; i <= last_; ++i) {
      const Complex& z = spectrum_[i];
      const double p = std::fma(z.re, z.re, z.im * z.im);
      if (p > bands[i / 8]) bands[i / 8] = p;
    }
    return;
  }
  // The pointers are taken from the members on every call, so they stay right after the plan
  // itself has been copied or moved.
  double* re = scratch_.data();
  const detail::BandArgs args{n_,          first_,      last_,           window_.data(), scale_,
                              cos_.data(), sin_.data(), neg_sin_.data(), source_.data(), re,
                              re + n_};
  if (kernel_ == Kernel::Avx512) {
    detail::bands_avx512(args, head, tail, bands);
  } else {
    detail::bands_avx2(args, head, tail, bands);
  }
}

}  // namespace vesk::fft
