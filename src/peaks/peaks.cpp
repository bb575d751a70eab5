// SPDX-License-Identifier: MIT
#include "peaks/peaks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fft/fft.hpp"
#include "fft/plan.hpp"

namespace vesk::peaks {
namespace {

constexpr double kSampleScale = 4.656612873077393e-10;  // 2^-31

// Mono value of interleaved frame j: the channel sum in 64 bits, divided with
// truncation toward zero.
inline double mono(const std::int32_t* samples, std::size_t j, std::uint16_t channels) {
  if (channels == 1) return static_cast<double>(samples[j]);
  const std::int32_t* frame = samples + j * channels;
  std::int64_t sum = 0;
  for (std::uint16_t c = 0; c < channels; ++c) sum += frame[c];
  return static_cast<double>(sum / static_cast<std::int64_t>(channels));
}

}  // namespace

namespace detail {

double hann(std::size_t k) {
  const double theta = (static_cast<double>(k) * fft::kMinusTwoPi) / 4095.0;
  return (1.0 - std::cos(theta)) * 0.5;
}

std::vector<Peak> pick_peaks(const double* energy, std::size_t frames) {
  std::vector<Peak> out;
  for (std::size_t t = 0; t < frames; ++t) {
    const double* row = energy + t * kBandSlots;
    const std::size_t u_lo = t >= kTimeReach ? t - kTimeReach : 0;
    const std::size_t u_hi = std::min(t + kTimeReach, frames - 1);
    for (std::size_t b = 0; b < kBands; ++b) {
      const double v = row[b];
      if (!(v > 0.0)) continue;
      if (b > 0 && !(v > row[b - 1])) continue;
      if (b + 1 < kBands && !(v >= row[b + 1])) continue;
      bool peak = true;
      for (std::size_t u = u_lo; u <= u_hi && peak; ++u) {
        if (u != t && !(energy[u * kBandSlots + b] < v)) peak = false;
      }
      if (peak) out.push_back(Peak{static_cast<std::uint32_t>(t), static_cast<std::uint16_t>(b)});
    }
  }
  return out;
}

}  // namespace detail

Result<Signature> signature(const std::int32_t* samples, std::size_t count, std::uint16_t channels) {
  if (channels == 0) return Failure{kNoChannels};
  if (count % channels != 0) return Failure{kPartialFrame};

  const std::size_t n = count / channels;
  const std::size_t frames = window_count(n);
  Signature sig;
  if (frames == 0) return sig;
  if (frames > std::numeric_limits<std::uint32_t>::max()) return Failure{"too many analysis windows"};

  // The plan and the window weights live for this call only.
  const auto plan = fft::Plan::create(kWindow);
  std::vector<double> weight(kWindow);
  for (std::size_t k = 0; k < kWindow; ++k) weight[k] = detail::hann(k);

  std::vector<double> energy(frames * kBandSlots, 0.0);
  std::vector<fft::Complex> spectrum(kWindow);

  for (std::size_t t = 0; t < frames; ++t) {
    const std::size_t start = t * kHop;
    for (std::size_t k = 0; k < kWindow; ++k) {
      const double x = weight[k] * mono(samples, start + k, channels) * kSampleScale;
      spectrum[k] = fft::Complex{x, 0.0};
    }
    plan->transform(spectrum.data());

    double* row = energy.data() + t * kBandSlots;
    for (std::size_t i = kFirstBin; i <= kLastBin; ++i) {
      const fft::Complex& z = spectrum[i];
      const double p = std::fma(z.re, z.re, z.im * z.im);
      double& slot = row[i / 8];
      if (p > slot) slot = p;
    }
  }

  sig.peaks = detail::pick_peaks(energy.data(), frames);
  sig.frames = static_cast<std::uint32_t>(frames);
  return sig;
}

}  // namespace vesk::peaks
