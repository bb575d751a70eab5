// SPDX-License-Identifier: MIT
// A plain, line-by-line version of the signature computation, built on
// fft::fft_real, used as the oracle for the optimised library routine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fft/fft.hpp"
#include "peaks/peaks.hpp"

namespace plain {

// Mixes interleaved samples to mono, takes windowed transforms of 4096 frames every 2048, and
// keeps each band's largest bin power in a table. Peaks are picked in a second pass, because a
// cell is compared with windows after it as well as before. Channels must not be zero.
inline vesk::peaks::Signature signature(const std::vector<std::int32_t>& samples, std::uint16_t channels) {
  vesk::peaks::Signature sig;
  const std::size_t n = samples.size() / channels;
  if (n < 4096) return sig;
  // Only full windows count: n = 6143 gives 1, n = 6144 gives 2.
  const std::size_t frames = (n - 4096) / 2048 + 1;
  std::vector<std::vector<double>> e(frames, std::vector<double>(257, 0.0));
  std::vector<double> window(4096);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t k = 0; k < 4096; ++k) {
      const std::size_t j = 2048 * t + k;
      std::int64_t sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += samples[j * channels + c];
      // Division truncates toward zero, so a stereo sum of -3 becomes -1, where a right shift
      // would give -2.
      const std::int64_t m = sum / static_cast<std::int64_t>(channels);
      const double theta = (static_cast<double>(k) * -6.283185307179586) / 4095.0;
      const double w = (1.0 - std::cos(theta)) * 0.5;
      window[k] = w * static_cast<double>(m) * 4.656612873077393e-10;
    }
    const std::vector<vesk::fft::Complex> spectrum = *vesk::fft::fft_real(window);
    // Bins 3 to 7 fall in band 0 and bin 464 alone in band 58.
    for (std::size_t i = 3; i <= 464; ++i) {
      const double p = std::fma(spectrum[i].re, spectrum[i].re, spectrum[i].im * spectrum[i].im);
      if (p > e[t][i / 8]) e[t][i / 8] = p;
    }
  }
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t b = 0; b <= 58; ++b) {
      const double v = e[t][b];
      // Of two equal neighbouring bands only the lower can be a peak.
      bool peak = v > 0 && (b == 0 || v > e[t][b - 1]) && (b == 58 || v >= e[t][b + 1]);
      const std::size_t lo = t >= 4 ? t - 4 : 0;
      const std::size_t hi = std::min(t + 4, frames - 1);
      // Across time the test is strict both ways, so equal values up to four windows apart rule
      // each other out.
      for (std::size_t u = lo; u <= hi; ++u)
        if (u != t && !(e[u][b] < v)) peak = false;
      if (peak) sig.peaks.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint16_t>(b)});
    }
  }
  std::sort(sig.peaks.begin(), sig.peaks.end());
  sig.frames = static_cast<std::uint32_t>(frames);
  return sig;
}

}  // namespace plain
