// SPDX-License-Identifier: MIT
// Writes SECONDS of the synthesised test signal as a 44.1 kHz 16-bit stereo
// WAV file, the input of the whole-process comparison in bench/run.sh. The
// channels are two seeds of the signal, so that mixing them is real work.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reference/voices.hpp"

namespace {

void put(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vesk_bench_wav OUT.wav SECONDS\n");
    return 2;
  }
  const std::size_t frames = std::strtoul(argv[2], nullptr, 10) * 44100;
  const auto left = vesk::reference::voices_samples(11, frames);
  const auto right = vesk::reference::voices_samples(12, frames);
  if (!left || !right) {
    std::fprintf(stderr, "vesk_bench_wav: %s\n", left ? right.error().text.c_str() : left.error().text.c_str());
    return 1;
  }
  const auto data = static_cast<std::uint32_t>(frames * 4);
  std::vector<std::uint8_t> wav;
  wav.reserve(44 + data);
  for (const char c : {'R', 'I', 'F', 'F'}) wav.push_back(static_cast<std::uint8_t>(c));
  put(wav, 36 + data, 4);
  for (const char c : {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}) wav.push_back(static_cast<std::uint8_t>(c));
  put(wav, 16, 4);
  put(wav, 1, 2);  // integer PCM
  put(wav, 2, 2);  // channels
  put(wav, 44100, 4);
  put(wav, 44100 * 4, 4);  // bytes per second
  put(wav, 4, 2);          // bytes per frame
  put(wav, 16, 2);         // bits per sample
  for (const char c : {'d', 'a', 't', 'a'}) wav.push_back(static_cast<std::uint8_t>(c));
  put(wav, data, 4);
  for (std::size_t i = 0; i < frames; ++i) {
    put(wav, static_cast<std::uint32_t>(left.value()[i] >> 16), 2);
    put(wav, static_cast<std::uint32_t>(right.value()[i] >> 16), 2);
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(wav.data(), 1, wav.size(), f) != wav.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "vesk_bench_wav: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
