// The signature computation: the library routine (planned transform, window
// weights computed once per call) against the plain version built on
// fft::fft_real with one sine-cosine per butterfly. Argument: seconds of audio.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK(BM_SignatureLibrary)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignaturePlain)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
