// SPDX-License-Identifier: MIT
// The FFT kernels, and the signature computation: the library routine (planned transform, window
// weights computed once per call) against the plain version built on
// fft::fft_real with one sine-cosine per butterfly. Argument: seconds of audio.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "fft/fft.hpp"
#include "fft/plan.hpp"
#include "peaks/peaks.hpp"
#include "plain/plain_signature.hpp"
#include "test_signals.hpp"

namespace {

void BM_SignatureLibrary(benchmark::State& state) {
  const auto samples = testsig::tones(static_cast<std::size_t>(state.range(0)) * 44100, 1, 1);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::peaks::signature(samples, 1));
  state.SetItemsProcessed(state.iterations() * state.range(0) * 44100);
}

void BM_SignaturePlain(benchmark::State& state) {
  const auto samples = testsig::tones(static_cast<std::size_t>(state.range(0)) * 44100, 1, 1);
  for (auto _ : state) benchmark::DoNotOptimize(plain::signature(samples, 1));
  state.SetItemsProcessed(state.iterations() * state.range(0) * 44100);
}

// One 4096-point transform: per-butterfly sine-cosine, and the plan's two kernels.
std::vector<double> noise() {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<double> x(4096);
  for (double& v : x) v = uni(rng);
  return x;
}

void BM_FftReal(benchmark::State& state) {
  const auto x = noise();
  for (auto _ : state) benchmark::DoNotOptimize(vesk::fft::fft_real(x));
}

void BM_PlanTransform(benchmark::State& state) {
  const auto kernel = state.range(0) ? vesk::fft::Plan::Kernel::Auto : vesk::fft::Plan::Kernel::Portable;
  const auto plan = vesk::fft::Plan::create(4096, kernel);
  state.SetLabel(plan->uses_simd() ? "avx2+fma" : "portable");
  const auto x = noise();
  std::vector<vesk::fft::Complex> data(4096);
  for (auto _ : state) {
    for (std::size_t i = 0; i < 4096; ++i) data[i] = vesk::fft::Complex{x[i], 0.0};
    plan->transform(data.data());
    benchmark::DoNotOptimize(data.data());
  }
}

}  // namespace

BENCHMARK(BM_FftReal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanTransform)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignatureLibrary)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignaturePlain)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
