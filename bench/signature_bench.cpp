// SPDX-License-Identifier: MIT
// The signature computation, forced onto each kernel, against its plain
// version (fft::fft_real with one sine-cosine per butterfly), and one
// 4096-point transform per kernel. Signatures run on 180 s of mono 44.1 kHz;
// the counter "x_realtime" is seconds of audio per second of CPU time.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "fft/fft.hpp"
#include "fft/plan.hpp"
#include "peaks/peaks.hpp"
#include "plain/plain_signature.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"
#include "wav_builder.hpp"

namespace {

using vesk::fft::Kernel;

constexpr std::size_t kSeconds = 180;
constexpr std::size_t kRate = 44100;

// The samples are made on the first call and kept for the whole run, so callers fetch them before
// their timing loop to keep the synthesis out of the measured time. 180 s at 44100 Hz is 7,938,000
// samples.
const std::vector<std::int32_t>& clip() {
  static const std::vector<std::int32_t> samples = testsig::tones(kSeconds * kRate, 1, 1);
  return samples;
}

// Must run after the timing loop, when state.iterations() holds the number of passes done. kIsRate
// divides the audio seconds by the measured time: 10 passes of 180 s in 2 s of CPU give 900.
void count_audio(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSeconds * kRate));
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kSeconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void signature(benchmark::State& state, Kernel kernel) {
  // Returning before the loop reports this row as an error and lets the rows of the other kernels
  // still run.
  if (!vesk::fft::kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const auto& samples = clip();
  // DoNotOptimize makes the result count as used; otherwise the compiler could drop the
  // computation.
  for (auto _ : state) benchmark::DoNotOptimize(vesk::peaks::signature(samples, 1, kernel));
  count_audio(state);
}

void BM_SignaturePlain(benchmark::State& state) {
  const auto& samples = clip();
  for (auto _ : state) benchmark::DoNotOptimize(plain::signature(samples, 1));
  count_audio(state);
}

// The C exports on the same audio: PCM input bytes (mono), and a 16-bit
// stereo WAV file, both read in place block by block.
void BM_SignaturePcmExport(benchmark::State& state) {
  const auto bytes = testsig::to_le_bytes(clip());
  for (auto _ : state) {
    // Each pass gets its own buffer and hands it back with the length it was given, so memory does
    // not grow with the iterations. The release is part of the measured time.
    std::uint8_t* out = nullptr;
    std::size_t len = 0;
    if (vesk_audio_signature_pcm(bytes.data(), bytes.size(), 1, &out, &len) != 0) state.SkipWithError("failed");
    vesk_audio_free(out, len);
  }
  count_audio(state);
}

void BM_SignatureWavExport(benchmark::State& state) {
  const auto stereo = testsig::tones(kSeconds * kRate, 2, 1);
  wavb::Bytes data;
  data.reserve(stereo.size() * 2);
  // Keeps the upper 16 bits of each 32-bit sample, low byte first: 0x12345678 becomes 0x1234,
  // stored as 34 12. The unsigned cast keeps the bit pattern of negative samples, so -65536
  // becomes 0xFFFF, which is -1 in 16 bits.
  for (const std::int32_t v : stereo) wavb::put_le(data, static_cast<std::uint32_t>(v) >> 16, 2);
  const wavb::Bytes file = wavb::simple(wavb::Fmt{1, 2, 44100, 16}, data);
  for (auto _ : state) {
    std::uint8_t* out = nullptr;
    std::size_t len = 0;
    if (vesk_audio_signature_wav(file.data(), file.size(), &out, &len) != 0) state.SkipWithError("failed");
    vesk_audio_free(out, len);
  }
  count_audio(state);
}

// One 4096-point transform: per-butterfly sine-cosine, the full plan and the
// band plan (bins 3 to 464 only).
std::vector<double> noise() {
  // The fixed seed gives every transform benchmark the same input, so their times can be compared.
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

void plan_transform(benchmark::State& state, Kernel kernel) {
  auto plan = vesk::fft::Plan::create(4096, kernel);
  if (!plan) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const auto x = noise();
  std::vector<vesk::fft::Complex> data(4096);
  for (auto _ : state) {
    // The transform overwrites its input, so the data is refilled on every pass; without this,
    // each pass after the first would transform the previous output. The copy is included in the
    // time.
    for (std::size_t i = 0; i < 4096; ++i) data[i] = vesk::fft::Complex{x[i], 0.0};
    plan->transform(data.data());
    benchmark::DoNotOptimize(data.data());
  }
}

void band_transform(benchmark::State& state, Kernel kernel) {
  // Declared before the plan, which receives a pointer to it, so the table outlives the plan.
  std::vector<double> window(4096);
  for (std::size_t k = 0; k < 4096; ++k) window[k] = vesk::peaks::detail::hann(k);
  auto plan = vesk::fft::BandPlan::create(4096, 3, 464, window.data(), 4.656612873077393e-10, kernel);
  if (!plan) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const auto x = noise();
  std::vector<double> bands(plan->bands());
  for (auto _ : state) {
    // The 4096 samples go in as two halves, 0 to 2047 and 2048 to 4095. They are const and the
    // results go to a separate buffer, so no refill is needed here.
    plan->run(x.data(), x.data() + 2048, bands.data());
    benchmark::DoNotOptimize(bands.data());
  }
}

}  // namespace

BENCHMARK(BM_FftReal)->Unit(benchmark::kMicrosecond);
// The second argument only labels the row, as in plan_transform/Portable; the third is the kernel
// passed to the function.
BENCHMARK_CAPTURE(plan_transform, Portable, Kernel::Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plan_transform, Avx2, Kernel::Avx2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(band_transform, Portable, Kernel::Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(band_transform, Avx2, Kernel::Avx2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(band_transform, Avx512, Kernel::Avx512)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(signature, Auto, Kernel::Auto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(signature, Portable, Kernel::Portable)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(signature, Avx2, Kernel::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(signature, Avx512, Kernel::Avx512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignaturePcmExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignatureWavExport)->Unit(benchmark::kMillisecond);
// Fixed at one pass, so the library does not repeat this benchmark to reach its usual minimum
// time.
BENCHMARK(BM_SignaturePlain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
