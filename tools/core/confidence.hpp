// SPDX-License-Identifier: MIT
// How sure an identification is, from the query's peak count and the two
// best scores of its ranking. The Python package binds this function and the
// Java binding ports it; all three give the same doubles for the same
// inputs, so the arithmetic below is part of the contract.
#pragma once

#include <cstdint>

namespace vesk::tool {

// A wrong reference still collects chance votes: a random alignment gathers
// up to about a quarter of the query's peaks in its three-offset score (peak
// picking keeps at most one peak per band in any five windows, so the band
// density, and with it the chance level, is bounded). The runner-up measures
// the chance level of this library; the floor covers a library too small to
// have a useful runner-up.
inline constexpr double kChanceFloor = 0.25;

// confidence >= kMatchThreshold is a match.
inline constexpr double kMatchThreshold = 0.15;

// With P = query_peaks, S1 = best_score, S2 = runner_up_score (0 when there
// is none), all as doubles:
//   chance     = max(S2, 0.25 * P)
//   confidence = (S1 - chance) / (0.75 * P), clamped to [0, 1]
// and 0 when P is 0. A score never exceeds P (a peak adds at most one vote
// to any three adjacent offsets), so a query whose every peak lines up with
// the reference, against a chance level at the floor, gets 1.
double confidence(std::uint32_t query_peaks, std::uint32_t best_score, std::uint32_t runner_up_score);

bool is_match(double confidence);

}  // namespace vesk::tool
