// SPDX-License-Identifier: MIT
// A planned form of fft::fft for repeated transforms of one length.
//
// The plan computes each of the n - 1 distinct twiddle factors once, each from
// its own angle by one joint sine-cosine evaluation, exactly as fft::fft does
// per butterfly, and stores the bit-reversal swaps. transform() then performs
// the same butterflies in the same order, so its output is bit-identical to
// fft::fft on the same input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "fft/fft.hpp"

namespace vesk::fft {

class Plan {
 public:
  enum class Kernel { Auto, Portable };

  // nullopt when n is not a power of two.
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

}  // namespace vesk::fft
