// SPDX-License-Identifier: MIT
// The seeded ten-voice test signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "result.hpp"

namespace vesk::reference {

inline constexpr std::size_t kVoiceBlock = 2048;  // samples per envelope block
inline constexpr std::size_t kVoices = 10;

// The largest count whose byte size (4 per sample) fits a signed 64-bit size.
inline constexpr std::size_t kMaxVoiceSamples = static_cast<std::size_t>(INT64_MAX / 4);

inline constexpr const char* kTooManySamples = "sample count too large";

// SplitMix64: one 64-bit draw per call, all arithmetic modulo 2^64.
struct SplitMix64 {
  std::uint64_t state;

  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
};

// `count` mono samples: square-wave voices switched on at random blocks of
// 2048 samples, ringing out with a decaying envelope, mixed and clipped to
// +-0.95 of full scale. Equal seed and count give equal samples. Fails with
// kTooManySamples when count exceeds kMaxVoiceSamples.
Result<std::vector<std::int32_t>> voices_samples(std::uint64_t seed, std::size_t count);

}  // namespace vesk::reference
