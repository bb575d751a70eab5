// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fft/fft.hpp"
#include "fft/plan.hpp"

using vesk::fft::Complex;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_bits(const std::vector<Complex>& got, const std::vector<Complex>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same_bits(got[i].re, want[i].re) && same_bits(got[i].im, want[i].im))
        << "bin " << i << ": (" << got[i].re << ", " << got[i].im << ") vs (" << want[i].re << ", " << want[i].im
        << ")";
  }
}

}  // namespace

TEST(Fft, SmallCases) {
  const double eps = std::cos(-6.283185307179586 / 4.0);  // cos(-pi/2) as the math library gives it
  ASSERT_GT(eps, 0.0);
  struct Case {
    std::vector<double> in;
    std::vector<Complex> out;
  };
  const Case cases[] = {
      {{2.5}, {{2.5, 0.0}}},
      {{3.0, 1.0}, {{4.0, 0.0}, {2.0, 0.0}}},
      {{1, 0, 0, 0}, {{1, 0}, {1, 0}, {1, 0}, {1, 0}}},
      {{0, 1, 0, 0}, {{1, 0}, {eps, -1}, {-1, 0}, {-eps, 1}}},
  };
  for (const Case& c : cases) {
    const auto got = vesk::fft::fft_real(c.in);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.out.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      EXPECT_EQ((*got)[i].re, c.out[i].re) << "n=" << c.in.size() << " bin " << i;
      EXPECT_EQ((*got)[i].im, c.out[i].im) << "n=" << c.in.size() << " bin " << i;
    }
  }
}

TEST(Fft, ConstantInputIsNotNormalised) {
  for (std::size_t n : {1u, 2u, 8u, 64u, 4096u}) {
    const auto got = vesk::fft::fft_real(std::vector<double>(n, 0.75));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)[0].re, 0.75 * static_cast<double>(n));
    EXPECT_EQ((*got)[0].im, 0.0);
  }
}

TEST(Fft, MatchesDirectDft) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  const std::size_t n = 64;
  std::vector<double> x(n);
  for (double& v : x) v = uni(rng);
  const auto got = *vesk::fft::fft_real(x);
  for (std::size_t m = 0; m < n; ++m) {
    long double re = 0, im = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const long double a = -2.0L * 3.14159265358979323846264338327950288L * static_cast<long double>(j * m % n) /
                            static_cast<long double>(n);
      re += x[j] * std::cos(a);
      im += x[j] * std::sin(a);
    }
    EXPECT_NEAR(got[m].re, static_cast<double>(re), 1e-12);
    EXPECT_NEAR(got[m].im, static_cast<double>(im), 1e-12);
  }
}

TEST(Fft, RefusesLengthsThatAreNotPowersOfTwo) {
  for (std::size_t n : {0u, 3u, 6u, 12u}) {
    std::vector<Complex> data(n, Complex{1.5, -2.0});
    EXPECT_FALSE(vesk::fft::fft(data.data(), n)) << n;
    for (const Complex& c : data) EXPECT_TRUE(c.re == 1.5 && c.im == -2.0);
  }
  EXPECT_FALSE(vesk::fft::fft_real(std::vector<double>(3, 1.0)).has_value());
  const auto empty = vesk::fft::fft_real(std::vector<double>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(vesk::fft::Plan::create(0).has_value());
  EXPECT_FALSE(vesk::fft::Plan::create(4095).has_value());
  EXPECT_STREQ(vesk::fft::kLengthNotPowerOfTwo, "fft length must be a power of two");
}

// The planned transform, in both kernels, must give exactly the per-butterfly
// transform's bits.
TEST(FftPlan, BitIdenticalToPerButterflyTransform) {
  using Kernel = vesk::fft::Plan::Kernel;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  for (std::size_t n : {1u, 2u, 4u, 8u, 16u, 512u, 4096u}) {
    const auto simd = vesk::fft::Plan::create(n, Kernel::Auto);
    const auto portable = vesk::fft::Plan::create(n, Kernel::Portable);
    ASSERT_TRUE(simd.has_value() && portable.has_value());
    EXPECT_FALSE(portable->uses_simd());
    for (int trial = 0; trial < (n == 4096 ? 200 : 20); ++trial) {
      // Plain noise, inputs with exact zeros, huge and tiny magnitudes; real
      // inputs (as the signature uses) on even trials, complex ones on odd.
      std::vector<Complex> x(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double u = uni(rng);
        const double re = trial % 4 == 1   ? (u > 0.5 ? 0.0 : u)
                          : trial % 4 == 2 ? u * 1e300
                          : trial % 4 == 3 ? u * 1e-300
                                           : u;
        x[i] = Complex{re, trial % 2 == 1 ? uni(rng) : 0.0};
      }
      std::vector<Complex> want = x;
      ASSERT_TRUE(vesk::fft::fft(want));
      for (const auto* plan : {&*simd, &*portable}) {
        std::vector<Complex> got = x;
        plan->transform(got.data());
        expect_bits(got, want);
        if (HasFailure()) return;
      }
    }
  }
  if (!vesk::fft::Plan::create(4096)->uses_simd()) GTEST_SKIP() << "no AVX2/FMA here: only the portable kernel ran";
}
