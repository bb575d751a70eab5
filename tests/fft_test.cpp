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

// Checks the transforms in layers, each leaning on the one before. First fft_real is held against
// hand-worked spectra and a direct sum in long double, then the planned transform must repeat
// fft::fft bit for bit, and last the band plan must repeat powers pooled from fft_real's spectrum.
// A change to the plain transform's rounding therefore shows in the plan tests too. Bits are
// compared through memcmp because == would take -0.0 for 0.0 and would never accept a NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A failed ASSERT_EQ returns from this helper alone, so a caller that wants to stop has to ask
// HasFailure itself.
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
  // The double nearest pi/2 is not exactly pi/2, so this cosine is a tiny positive number instead
  // of zero.
  const double eps = std::cos(-6.283185307179586 / 4.0);  // cos(-pi/2) as the math library gives it
  ASSERT_GT(eps, 0.0);
  struct Case {
    std::vector<double> in;
    std::vector<Complex> out;
  };
  // In the last case the single 1 at position 1 picks up the twiddle factor (eps, -1) in bin 1.
  // Bin 3 is the other output of the same butterfly, 0 minus that factor, hence (-eps, 1).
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
      // EXPECT_EQ compares values exactly but takes -0.0 and 0.0 as equal, so the sign of a zero
      // is left open here.
      EXPECT_EQ((*got)[i].re, c.out[i].re) << "n=" << c.in.size() << " bin " << i;
      EXPECT_EQ((*got)[i].im, c.out[i].im) << "n=" << c.in.size() << " bin " << i;
    }
  }
}

TEST(Fft, ConstantInputIsNotNormalised) {
  for (std::size_t n : {1u, 2u, 8u, 64u, 4096u}) {
    const auto got = vesk::fft::fft_real(std::vector<double>(n, 0.75));
    ASSERT_TRUE(got.has_value());
    // Bin 0 is the plain sum of the input: 4096 values of 0.75 give 3072, where a transform
    // divided by n would give 0.75. The partial sums are exact in a double, so no tolerance is
    // needed.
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
      // The factor repeats with period n, so j * m is reduced before it becomes an angle: 63 * 63
      // = 3969 leaves 1 modulo 64. That keeps the angle within one turn, where the long double
      // cosine and sine lose less to rounding.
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
    // A refused call must leave the caller's data as it was, since fft works in place.
    for (const Complex& c : data) EXPECT_TRUE(c.re == 1.5 && c.im == -2.0);
  }
  EXPECT_FALSE(vesk::fft::fft_real(std::vector<double>(3, 1.0)).has_value());
  // Length 0 differs between the two entry points: fft refuses it, while fft_real answers an empty
  // input with an empty spectrum.
  const auto empty = vesk::fft::fft_real(std::vector<double>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(vesk::fft::Plan::create(0).has_value());
  EXPECT_FALSE(vesk::fft::Plan::create(4095).has_value());
  EXPECT_STREQ(vesk::fft::kLengthNotPowerOfTwo, "fft length must be a power of two");
}

// The planned transform, in both of its kernels, must give exactly the
// per-butterfly transform's bits.
TEST(FftPlan, BitIdenticalToPerButterflyTransform) {
  using vesk::fft::Kernel;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  EXPECT_FALSE(vesk::fft::Plan::create(64, Kernel::Avx512).has_value()) << "no full transform in 512 bits";
  for (std::size_t n : {1u, 2u, 4u, 8u, 16u, 512u, 4096u}) {
    std::vector<vesk::fft::Plan> plans;
    for (const Kernel k : {Kernel::Auto, Kernel::Portable, Kernel::Avx2}) {
      auto plan = vesk::fft::Plan::create(n, k);
      // A plan must exist exactly when its kernel is available, so a missing AVX2 shortens the
      // list instead of failing the test.
      ASSERT_EQ(plan.has_value(), vesk::fft::kernel_available(k));
      if (plan) plans.push_back(*plan);
    }
    // Plans are pushed in the order Auto, Portable, Avx2. Index 1 is thus the portable one, given
    // that Auto and Portable are both available.
    EXPECT_FALSE(plans[1].uses_simd());
    for (int trial = 0; trial < (n == 4096 ? 200 : 20); ++trial) {
      // Plain noise, inputs with exact zeros, huge and tiny magnitudes; real
      // inputs (as the signature uses) on even trials, complex ones on odd.
      std::vector<Complex> x(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double u = uni(rng);
        // The huge inputs stay finite: 4096 terms below 1e300 sum to less than 4.1e303, under the
        // largest double of about 1.8e308. On the trials with zeros about a quarter of the real
        // parts are zero, since u exceeds 0.5 that often.
        const double re = trial % 4 == 1   ? (u > 0.5 ? 0.0 : u)
                          : trial % 4 == 2 ? u * 1e300
                          : trial % 4 == 3 ? u * 1e-300
                                           : u;
        x[i] = Complex{re, trial % 2 == 1 ? uni(rng) : 0.0};
      }
      std::vector<Complex> want = x;
      ASSERT_TRUE(vesk::fft::fft(want));
      for (const auto& plan : plans) {
        // The transform overwrites its argument, so every plan starts from a fresh copy of x.
        std::vector<Complex> got = x;
        plan.transform(got.data());
        expect_bits(got, want);
        if (HasFailure()) return;
      }
    }
  }
  if (!vesk::fft::kernel_available(Kernel::Avx2)) GTEST_SKIP() << "no AVX2/FMA here: only the portable kernel ran";
}

namespace {

// What BandPlan::run must give, written out from fft::fft_real.
std::vector<double> plain_bands(const std::vector<double>& in, const std::vector<double>& window, double scale,
                                std::size_t first, std::size_t last) {
  std::vector<double> x(in.size());
  // The order of the two products matters: window times input is rounded before the scale is
  // applied, and another grouping could change the last bit.
  for (std::size_t k = 0; k < in.size(); ++k) x[k] = window[k] * in[k] * scale;
  const std::vector<Complex> spectrum = *vesk::fft::fft_real(x);
  // Eight bins share a band, and the band of the last bin sets the size: last = 464 gives 464 / 8
  // + 1 = 59 bands, the final one holding bin 464 alone.
  std::vector<double> bands(last / 8 + 1, 0.0);
  for (std::size_t i = first; i <= last; ++i) {
    // The imaginary square is rounded first, then the real square is added with a single rounding.
    // Swapping the two parts, or writing a plain sum, could differ in the last bit.
    const double p = std::fma(spectrum[i].re, spectrum[i].re, spectrum[i].im * spectrum[i].im);
    // A band keeps its largest power, not a sum, and stays 0.0 where no bin from first to last
    // falls into it.
    if (p > bands[i / 8]) bands[i / 8] = p;
  }
  return bands;
}

constexpr vesk::fft::Kernel kBandKernels[] = {vesk::fft::Kernel::Auto, vesk::fft::Kernel::Portable,
                                              vesk::fft::Kernel::Avx2, vesk::fft::Kernel::Avx512};

std::vector<double> run_band_plan(vesk::fft::BandPlan& plan, const std::vector<double>& in) {
  // A power is never negative, so a band that run leaves unwritten stands out as -1.
  std::vector<double> got(plan.bands(), -1.0);
  plan.run(in.data(), in.data() + in.size() / 2, got.data());
  return got;
}

}  // namespace

TEST(FftBandPlan, RefusesWhatItCannotPrune) {
  const std::vector<double> w(4096, 1.0);
  using vesk::fft::BandPlan;
  EXPECT_FALSE(BandPlan::create(32, 0, 3, w.data(), 1.0).has_value());
  EXPECT_FALSE(BandPlan::create(4095, 0, 3, w.data(), 1.0).has_value());
  // With 4096 points the last bin must lie below 512, an eighth of the length; 511 is accepted
  // further down.
  EXPECT_FALSE(BandPlan::create(4096, 0, 512, w.data(), 1.0).has_value());
  EXPECT_FALSE(BandPlan::create(4096, 10, 9, w.data(), 1.0).has_value());
  ASSERT_TRUE(BandPlan::create(4096, 0, 511, w.data(), 1.0).has_value());
  // kernel() must name the kernel that was chosen, not the request for an automatic choice.
  EXPECT_NE(BandPlan::create(4096, 3, 464, w.data(), 1.0)->kernel(), vesk::fft::Kernel::Auto);
}

// Every kernel against the plain computation, bit for bit, on varied inputs
// and bin ranges; the input halves come from separate arrays as they do in a
// signature.
TEST(FftBandPlan, EveryKernelMatchesPlainBands) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  struct Case {
    std::size_t n, first, last;
  };
  const Case cases[] = {{64, 0, 7}, {128, 2, 15}, {1024, 5, 127}, {4096, 3, 464}, {4096, 0, 511}, {8192, 1, 1000}};
  int ran = 0;
  for (const Case& c : cases) {
    std::vector<double> window(c.n);
    for (double& w : window) w = (uni(rng) + 1.0) * 0.5;
    window[0] = 0.0;
    const double scale = 4.656612873077393e-10;
    for (const auto kernel : kBandKernels) {
      if (!vesk::fft::kernel_available(kernel)) continue;
      // One plan serves all twelve trials, so anything a run leaves behind in it would spoil a
      // later comparison.
      auto plan = vesk::fft::BandPlan::create(c.n, c.first, c.last, window.data(), scale, kernel);
      ASSERT_TRUE(plan.has_value());
      ++ran;
      for (int trial = 0; trial < 12; ++trial) {
        // Integers as samples are, full-scale extremes, zeros (signed zeros
        // come out of 0 * negative), and tiny and huge magnitudes.
        std::vector<double> in(c.n);
        for (double& v : in) {
          const double u = uni(rng);
          // Trials 3 and 11 are tiny and trial 7 is huge. Their powers underflow to zero or
          // overflow to infinity, and the kernels must still agree with the plain computation
          // there.
          v = trial % 4 == 0   ? std::round(u * 2147483647.0)
              : trial % 4 == 1 ? (u > 0 ? 2147483647.0 : -2147483648.0)
              : trial % 4 == 2 ? (u > 0.3 ? 0.0 : u * 1e6)
                               : u * (trial % 8 == 3 ? 1e-290 : 1e290);
        }
        const auto want = plain_bands(in, window, scale, c.first, c.last);
        const auto got = [&] {
          std::vector<double> half_a(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(c.n / 2));
          std::vector<double> half_b(in.begin() + static_cast<std::ptrdiff_t>(c.n / 2), in.end());
          std::vector<double> out(plan->bands(), -1.0);
          plan->run(half_a.data(), half_b.data(), out.data());
          return out;
        }();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t g = 0; g < want.size(); ++g) {
          ASSERT_TRUE(same_bits(got[g], want[g])) << "n " << c.n << " kernel " << static_cast<int>(kernel) << " trial "
                                                  << trial << " band " << g << ": " << got[g] << " vs " << want[g];
        }
      }
    }
  }
  // Auto and Portable must each have run on the six cases, so a build that skipped kernels cannot
  // pass with nothing compared.
  EXPECT_GE(ran, 2 * 6);
}

// One bin per plan: every bin that a 4096-point plan may pool, each kernel,
// so that no bin hides behind a larger neighbour in its band.
TEST(FftBandPlan, EveryBinOnItsOwn) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<double> window(4096), in(4096);
  for (std::size_t k = 0; k < 4096; ++k) {
    // The window is 0 at both ends and rises to about 1 in the middle.
    window[k] = (1.0 - std::cos((static_cast<double>(k) * -6.283185307179586) / 4095.0)) * 0.5;
    in[k] = std::round(uni(rng) * 30000.0);
  }
  std::vector<double> x(4096);
  for (std::size_t k = 0; k < 4096; ++k) x[k] = window[k] * in[k] * 0.5;
  const std::vector<Complex> spectrum = *vesk::fft::fft_real(x);
  for (const auto kernel : kBandKernels) {
    if (!vesk::fft::kernel_available(kernel)) continue;
    for (std::size_t bin = 0; bin < 512; ++bin) {
      // With first equal to last the band's maximum is that bin's own power. Bin 20, for example,
      // lands in band 2, and bands 0 and 1 must come back as positive zero.
      auto plan = vesk::fft::BandPlan::create(4096, bin, bin, window.data(), 0.5, kernel);
      ASSERT_TRUE(plan.has_value());
      const auto got = run_band_plan(*plan, in);
      const double want = std::fma(spectrum[bin].re, spectrum[bin].re, spectrum[bin].im * spectrum[bin].im);
      ASSERT_TRUE(same_bits(got[bin / 8], want)) << "bin " << bin << " kernel " << static_cast<int>(kernel);
      for (std::size_t g = 0; g < bin / 8; ++g) ASSERT_TRUE(same_bits(got[g], 0.0));
    }
  }
}
