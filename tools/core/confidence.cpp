// SPDX-License-Identifier: MIT
#include "confidence.hpp"

#include <algorithm>

namespace vesk::tool {

double confidence(std::uint32_t query_peaks, std::uint32_t best_score, std::uint32_t runner_up_score) {
  if (query_peaks == 0) return 0.0;
  const double peaks = static_cast<double>(query_peaks);
  const double chance = std::max(static_cast<double>(runner_up_score), kChanceFloor * peaks);
  const double c = (static_cast<double>(best_score) - chance) / ((1.0 - kChanceFloor) * peaks);
  return std::clamp(c, 0.0, 1.0);
}

bool is_match(double confidence) { return confidence >= kMatchThreshold; }

}  // namespace vesk::tool
