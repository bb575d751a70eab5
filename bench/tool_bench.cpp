// SPDX-License-Identifier: MIT
// Fingerprinting a three-minute file through the tool's reader, against the
// signature computation alone on samples already in memory: the difference
// is what reading the file costs. Also the FFmpeg + resampler path.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio_file.hpp"
#include "library_db.hpp"
#include "reference/voices.hpp"

namespace {

constexpr std::size_t kFrames = 180 * 44100;

std::vector<std::int32_t> stereo() {
  const std::vector<std::int32_t> mono = vesk::reference::voices_samples(9, kFrames).value();
  std::vector<std::int32_t> out;
  out.reserve(2 * mono.size());
  // Each mono sample becomes one interleaved frame with the second channel at half level, so 1000
  // gives 1000 and 500 and the two channels differ.
  for (std::int32_t s : mono) out.insert(out.end(), {s, s / 2});
  return out;
}

// A stereo 16-bit file of three minutes in a libsndfile format, written once.
const std::string& file(int format, int rate) {
  // The slot is chosen by rate alone: 44100 uses the first, any other rate the second. The format
  // is not part of the key, so each rate must stay with one format, here WAV at 44100 and FLAC at
  // 48000.
  static std::string paths[2];
  std::string& p = paths[rate == 44100 ? 0 : 1];
  if (!p.empty()) return p;
  // The process id keeps concurrent runs apart. main builds the same name again to delete the
  // file, so both must change together.
  p = "/tmp/vesk_tool_bench_" + std::to_string(::getpid()) + "_" + std::to_string(rate);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = format;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  const std::vector<std::int32_t> s = stereo();
  // The count is in frames, hence half the number of values. The samples are not resampled, so the
  // 48000 Hz file lasts 7,938,000 / 48,000 = 165.375 s.
  sf_writef_int(f, s.data(), static_cast<sf_count_t>(s.size() / 2));
  sf_close(f);
  return p;
}

void BM_FingerprintWav44k(benchmark::State& state) {
  const std::string& p = file(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::tool::fingerprint_file(p));
}

void BM_SignatureOnly(benchmark::State& state) {
  // The file is decoded once before the loop, which leaves only the signature in the measured
  // time.
  const vesk::tool::Audio a = vesk::tool::read_audio(file(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100)).value();
  for (auto _ : state) benchmark::DoNotOptimize(vesk::peaks::signature(a.samples, 2));
}

void BM_FingerprintFlac48k(benchmark::State& state) {
  const std::string& p = file(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::tool::fingerprint_file(p));
}

void BM_ContentHash(benchmark::State& state) {
  const std::string& p = file(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::tool::content_hash(p));
}

}  // namespace

BENCHMARK(BM_FingerprintWav44k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignatureOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintFlac48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentHash)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs after the last benchmark, since they share the files. A rate whose benchmarks were
  // filtered out has no file; remove then just fails and its result is ignored.
  for (int rate : {44100, 48000}) {
    std::remove(("/tmp/vesk_tool_bench_" + std::to_string(::getpid()) + "_" + std::to_string(rate)).c_str());
  }
  return 0;
}
