// SPDX-License-Identifier: MIT
// A plain version of the voice synthesiser, organised differently from the
// library's: the envelope of a (voice, block) is found by looking back for
// the latest onset within ten blocks, and 0.82^j by the squaring loop.
#pragma once

#include <cstdint>
#include <vector>

namespace plain {

inline std::uint64_t splitmix64(std::uint64_t& state) {
  state = state + 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// 0.82^j by exponentiation by squaring.
inline double decay(unsigned j) {
  double result = (j & 1u) ? 0.82 : 1.0;
  double base = 0.82;
  for (unsigned bits = j >> 1; bits != 0; bits >>= 1) {
    base = base * base;
    if (bits & 1u) result = result * base;
  }
  return result;
}

inline std::vector<std::int32_t> voices(std::uint64_t seed, std::size_t count) {
  const std::size_t periods[10] = {190, 98, 66, 50, 40, 34, 28, 26, 22, 20};
  std::vector<std::int32_t> out(count, 0);
  if (count < 2048) return out;
  const std::size_t blocks = count / 2048;

  // draws[v][b], taken voice by voice.
  std::vector<std::vector<std::uint64_t>> draws(10, std::vector<std::uint64_t>(blocks));
  std::uint64_t state = seed;
  for (auto& row : draws)
    for (auto& z : row) z = splitmix64(state);

  auto envelope = [&](std::size_t v, std::size_t k) {
    for (std::size_t j = 0; j < 10 && j <= k; ++j) {
      const std::uint64_t z = draws[v][k - j];
      if (z % 23 == 0) {
        const double a = static_cast<double>(z >> 32) * 5.421010862427522e-20 * 0.45 + 0.5;
        return decay(static_cast<unsigned>(j)) * a;
      }
    }
    return 0.0;
  };

  for (std::size_t i = 0; i < count; ++i) {
    std::size_t k = i / 2048;
    if (k > blocks - 1) k = blocks - 1;
    double s = 0.0;
    for (std::size_t v = 0; v < 10; ++v) {
      const double e = envelope(v, k);
      if (e > 0) s = (i % periods[v] < periods[v] / 2) ? s + e : s - e;
    }
    if (s > 0.95) s = 0.95;
    if (s < -0.95) s = -0.95;
    out[i] = static_cast<std::int32_t>(s * 2147483647.0);
  }
  return out;
}

}  // namespace plain
