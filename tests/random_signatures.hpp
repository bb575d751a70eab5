// SPDX-License-Identifier: MIT
// Random signatures for comparing the fast band lists and voting with their
// plain versions: window numbers in a narrow range, a wide one or at the
// 32-bit extremes; bands inside 0..58 or past the 257 lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include "peaks/peaks.hpp"

namespace testsig {

class RandomSignatures {
 public:
  enum Span { kNarrow, kWide, kExtreme };
  static constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();

  explicit RandomSignatures(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  Span span() { return static_cast<Span>(uniform(0, 2)); }

  std::uint32_t frame(Span span, std::uint32_t base) {
    switch (span) {
      case kNarrow:
        return base + static_cast<std::uint32_t>(uniform(0, 300));
      case kWide:
        return static_cast<std::uint32_t>(uniform(0, 150000));
      case kExtreme: {
        const std::uint64_t pick = uniform(0, 5);
        if (pick == 0) return 0;
        if (pick == 1) return kTop;
        if (pick == 2) return kTop - static_cast<std::uint32_t>(uniform(0, 3));
        return static_cast<std::uint32_t>(uniform(0, kTop));
      }
    }
    return 0;
  }

  std::uint16_t band(std::uint64_t max_band) { return static_cast<std::uint16_t>(uniform(0, max_band)); }

  // `peaks` draws, sorted and without repeats as a signature computation
  // makes them; with `raw`, in the order drawn and with any repeats, as a
  // caller of the C++ entry points could pass them.
  vesk::peaks::Signature signature(std::size_t peaks, Span span, std::uint64_t max_band, bool raw = false) {
    vesk::peaks::Signature s;
    const auto base = static_cast<std::uint32_t>(uniform(0, 1000));
    for (std::size_t k = 0; k < peaks; ++k) s.peaks.push_back(vesk::peaks::Peak{frame(span, base), band(max_band)});
    if (!raw) {
      std::sort(s.peaks.begin(), s.peaks.end());
      s.peaks.erase(std::unique(s.peaks.begin(), s.peaks.end()), s.peaks.end());
    }
    s.frames = s.peaks.empty() ? 0 : std::max_element(s.peaks.begin(), s.peaks.end())->frame + 1;
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace testsig
