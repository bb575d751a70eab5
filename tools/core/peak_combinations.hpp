// SPDX-License-Identifier: MIT
// Hashes of small groups of a signature's peaks, the keys of the candidate
// index. A group is an anchor peak with some of the peaks that follow it
// closely, described by their bands and window gaps only, so the same music
// gives the same hashes wherever it starts. Each hash carries its anchor's
// window, which turns a shared hash into an alignment (query window minus
// reference window).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peaks/peaks.hpp"

namespace vesk::tool {

struct Combination {
  std::uint32_t hash;
  std::uint32_t window;  // the anchor peak's window
};

struct CombinationRule {
  // Peaks in a group, 2 to 5: the anchor and peaks - 1 of its partners, every
  // such choice of them.
  std::uint32_t peaks = 5;
  std::uint32_t partners = 6;  // partners considered per anchor: the first peaks after its window
  std::uint32_t reach = 31;    // largest window gap from the anchor to a partner (at most 31)
  std::uint32_t keep_in = 6;   // one hash in keep_in is kept, chosen by the hash itself
};

// The rule the index uses; changing it changes every stored hash, so it is
// recorded in the index and a different one is rebuilt. Groups of five are
// rare enough that a lookup reads a few postings even in a large library,
// and every combination of a query can be looked up; choosing four of six
// partners, one group in six kept, leaves 2.5 groups a peak and rides over
// a partner lost or added by noise or by where the query's windows fall.
// bench/rule_study measures the choice against other sizes on real music.
inline constexpr CombinationRule kIndexRule{};

// The combinations of `sig` in anchor order. Deterministic; a hash depends on
// the group's bands and gaps only.
std::vector<Combination> peak_combinations(const peaks::Signature& sig, const CombinationRule& rule = kIndexRule);

// Combinations per peak the rule files at most (before keep_in): for sizing.
double combinations_per_peak(const CombinationRule& rule);

// A short text naming the rule, stored beside the hashes it made.
std::string rule_text(const CombinationRule& rule);

}  // namespace vesk::tool
