// SPDX-License-Identifier: MIT
#include "reference/voices.hpp"

#include <algorithm>
#include <array>

namespace vesk::reference {
namespace {

// Period of each voice in samples; a voice is positive for the first half.
constexpr std::array<std::size_t, kVoices> kPeriod = {190, 98, 66, 50, 40, 34, 28, 26, 22, 20};

constexpr std::size_t kRing = 10;  // blocks an onset sounds for at most

// 0.82^j for j < 10, each formed by exponentiation by squaring so that the
// roundings are fixed.
std::array<double, kRing> decay() {
  const double q1 = 0.82;
  const double q2 = q1 * q1;
  const double q4 = q2 * q2;
  const double q8 = q4 * q4;
  return {1.0, q1, q2, q1 * q2, q4, q1 * q4, q2 * q4, (q1 * q2) * q4, q8, q1 * q8};
}

double amplitude(std::uint64_t z) {
  double a = static_cast<double>(z >> 32);
  a = a * 0x1p-64;
  a = a * 0.45;
  a = a + 0.5;
  return a;
}

}  // namespace

Result<std::vector<std::int32_t>> voices_samples(std::uint64_t seed, std::size_t count) {
  if (count > kMaxVoiceSamples) return Failure{kTooManySamples};
  std::vector<std::int32_t> out(count, 0);
  const std::size_t blocks = count / kVoiceBlock;
  if (blocks == 0) return out;

  // env[v * blocks + b]: amplitude of voice v during block b; 0 is silent.
  std::vector<double> env(kVoices * blocks, 0.0);
  const std::array<double, kRing> p = decay();
  SplitMix64 rng{seed};
  for (std::size_t v = 0; v < kVoices; ++v) {
    double* const row = env.data() + v * blocks;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint64_t z = rng.next();  // one draw per (voice, block), onset or not
      if (z % 23 != 0) continue;
      const double a = amplitude(z);
      const std::size_t ring = std::min(kRing, blocks - b);
      for (std::size_t j = 0; j < ring; ++j) row[b + j] = p[j] * a;  // a new onset restarts the envelope
    }
  }

  // Phases count from sample 0, not from the onset.
  std::array<std::size_t, kVoices> phase{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t k = std::min(i / kVoiceBlock, blocks - 1);  // the tail reuses the last block
    double s = 0.0;
    for (std::size_t v = 0; v < kVoices; ++v) {
      const double e = env[v * blocks + k];
      if (e > 0.0) s = phase[v] < kPeriod[v] / 2 ? s + e : s - e;
      if (++phase[v] == kPeriod[v]) phase[v] = 0;
    }
    const double c = std::clamp(s, -0.95, 0.95);
    out[i] = static_cast<std::int32_t>(c * 2147483647.0);
  }
  return out;
}

}  // namespace vesk::reference
