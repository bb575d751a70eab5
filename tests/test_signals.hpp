// SPDX-License-Identifier: MIT
// Deterministic test signals.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vesk_audio/vesk_audio_streams.h"

namespace testsig {

// A sum of a few tones with a seeded random walk of amplitudes and noise, so
// that the spectrum has varied, well-separated peaks.
inline std::vector<std::int32_t> tones(std::size_t frames, std::uint16_t channels, std::uint64_t seed,
                                       double amplitude = 0.3) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<double> freq(5);
  for (double& f : freq) f = 60.0 + (uni(rng) + 1.0) * 2400.0;
  std::vector<std::int32_t> out(frames * channels);
  for (std::size_t j = 0; j < frames; ++j) {
    double x = 0.0;
    for (std::size_t v = 0; v < freq.size(); ++v) {
      const double gate = std::sin(static_cast<double>(j) * (1e-4 * static_cast<double>(v + 1))) > 0 ? 1.0 : 0.2;
      x += gate * std::sin(2.0 * M_PI * freq[v] * static_cast<double>(j) / 44100.0) / 5.0;
    }
    x = x * amplitude + 0.01 * uni(rng);
    for (std::size_t c = 0; c < channels; ++c) {
      out[j * channels + c] = static_cast<std::int32_t>((x + 0.001 * static_cast<double>(c)) * 2147483647.0);
    }
  }
  return out;
}

// Samples as PCM input bytes.
inline std::vector<std::uint8_t> to_le_bytes(const std::vector<std::int32_t>& s) {
  std::vector<std::uint8_t> b(s.size() * 4);
  if (!s.empty()) vesk_audio_samples_to_pcm(s.data(), s.size(), b.data(), b.size());
  return b;
}

}  // namespace testsig
