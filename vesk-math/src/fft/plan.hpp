// SPDX-License-Identifier: MIT
// Planned forms of fft::fft for repeated transforms of one length.
//
// A plan computes each of the n - 1 distinct twiddle factors once, each from
// its own angle by one joint sine-cosine evaluation, exactly as fft::fft does
// per butterfly. Its kernels then perform the same butterflies with the same
// operands, so every value they produce is bit-identical to fft::fft's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "fft/fft.hpp"

namespace vesk::fft {

// The instruction sets a plan can run on. Auto picks the best one the running
// CPU has; the others force one, for tests and benchmarks.
enum class Kernel { Auto, Portable, Avx2, Avx512 };

// Whether a kernel can run here (Auto and Portable always can). Asks the CPU
// on every call; nothing is cached.
bool kernel_available(Kernel kernel);

// The whole transform of n complex values, in place.
class Plan {
 public:
  // nullopt when n is not a power of two, or when the kernel is not available
  // here or has no full transform (Avx512 has none: see BandPlan).
  static std::optional<Plan> create(std::size_t n, Kernel kernel = Kernel::Auto);

  std::size_t size() const { return n_; }
  bool uses_simd() const { return simd_; }

  // In-place transform of size() values on caller storage; allocates nothing.
  void transform(Complex* data) const;

 private:
  explicit Plan(std::size_t n) : n_(n) {}

  std::size_t n_;
  bool simd_ = false;
  // Twiddle k of the stage with half-length h sits at index h + k, so the
  // table holds indexes 1 to n - 1; index 0 is unused.
  std::vector<Complex> twiddles_;  // re = cos, im = sin
  std::vector<Complex> rotated_;   // re = -sin, im = cos (the vector kernel's operand)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> swaps_;
};

namespace detail {

// Storage on 64-byte boundaries, so that vector loads never straddle cache
// lines.
template <class T>
struct Aligned64 {
  using value_type = T;
  Aligned64() = default;
  template <class U>
  Aligned64(const Aligned64<U>&) {}  // NOLINT: rebinding, implicit by design
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{64}); }
  friend bool operator==(const Aligned64&, const Aligned64&) { return true; }
  friend bool operator!=(const Aligned64&, const Aligned64&) { return false; }
};

using AlignedDoubles = std::vector<double, Aligned64<double>>;

}  // namespace detail

// Band maxima of the power spectrum of a windowed real signal: for input
// values in_k, x_k = (window_k * in_k) * scale is transformed as fft::fft_real
// would, each bin i from `first` to `last` gets the power
// fma(re, re, im * im), and band g receives the largest power of the bins i
// with i / 8 == g (0 when it has none). Only the butterflies that those bins
// depend on are performed; every value computed is bit-identical to the
// corresponding value of fft::fft_real.
class BandPlan {
 public:
  // nullopt unless n is a power of two of at least 64, first <= last < n / 8
  // and the kernel is available here. `window` holds n weights.
  static std::optional<BandPlan> create(std::size_t n, std::size_t first, std::size_t last, const double* window,
                                        double scale, Kernel kernel = Kernel::Auto);

  // The kernel that runs (never Auto).
  Kernel kernel() const { return kernel_; }
  // Number of bands written by run(): last / 8 + 1.
  std::size_t bands() const { return last_ / 8 + 1; }

  // One transform. The input comes in two halves, in_k = head[k] for
  // k < n / 2 and tail[k - n / 2] after, so that overlapping windows can share
  // their values without copying. Writes bands() values. Uses the plan's
  // scratch, so one plan serves one thread; allocates nothing.
  void run(const double* head, const double* tail, double* bands);

 private:
  BandPlan() = default;

  std::size_t n_ = 0;
  std::size_t first_ = 0;
  std::size_t last_ = 0;
  Kernel kernel_ = Kernel::Portable;
  double scale_ = 0.0;
  detail::AlignedDoubles window_;
  // Twiddle k of the stage with half-length h at index h + k (index 0 unused).
  detail::AlignedDoubles cos_, sin_, neg_sin_;
  // Vector kernels: index of the first input value of each vector of the
  // bit-reversed data, and scratch for its real and imaginary parts.
  std::vector<std::uint32_t> source_;
  detail::AlignedDoubles scratch_;
  // Portable kernel: the full transform on complex scratch.
  std::optional<Plan> full_;
  std::vector<Complex> spectrum_;
};

}  // namespace vesk::fft
