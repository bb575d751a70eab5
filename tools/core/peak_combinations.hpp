// SPDX-License-Identifier: MIT
// Hashes of small groups of a signature's peaks, the keys of the candidate
// index. A group is an anchor peak with one or two of the peaks that follow it
// closely, described by their bands and window gaps only, so the same music
// gives the same hashes wherever it starts. Each hash carries its anchor's
// window, which turns a shared hash into an alignment (query window minus
// reference window).
#pragma once

#include <cstdint>
#include <vector>

#include "peaks/peaks.hpp"

namespace vesk::tool {

struct Combination {
  std::uint32_t hash;
  std::uint32_t window;  // the anchor peak's window
};

struct CombinationRule {
  std::uint32_t peaks = 3;     // 2: pairs, 3: triplets (anchor and two partners)
  std::uint32_t partners = 3;  // partners considered per anchor: the first peaks after its window
  std::uint32_t reach = 31;    // largest window gap from the anchor to a partner (at most 31)
  std::uint32_t keep_in = 2;   // one hash in keep_in is kept, chosen by the hash itself
};

// The rule the index uses; changing it changes every stored hash, so it is
// recorded in the index and a different one is rebuilt.
inline constexpr CombinationRule kIndexRule{};

// The combinations of `sig` in anchor order. Deterministic; a hash depends on
// the group's bands and gaps only.
std::vector<Combination> peak_combinations(const peaks::Signature& sig, const CombinationRule& rule = kIndexRule);

// A short text naming the rule, stored beside the hashes it made.
std::string rule_text(const CombinationRule& rule);

}  // namespace vesk::tool
