// SPDX-License-Identifier: MIT
#include "peak_combinations.hpp"

#include <string>

namespace vesk::tool {
namespace {

// A bijection of 32-bit words that spreads every input bit over the output
// (the finaliser of MurmurHash3), so distinct groups keep distinct hashes and
// both the bucket bits and the keep choice are well mixed.
std::uint32_t mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

bool kept(std::uint32_t hash, std::uint32_t keep_in) { return keep_in <= 1 || mix(hash ^ 0x9e3779b9u) % keep_in == 0; }

}  // namespace

std::vector<Combination> peak_combinations(const peaks::Signature& sig, const CombinationRule& rule) {
  std::vector<Combination> out;
  const std::vector<peaks::Peak>& p = sig.peaks;
  const std::uint32_t reach = rule.reach > 31 ? 31 : rule.reach;
  std::size_t first_after = 0;  // first peak in a later window than the anchor
  for (std::size_t a = 0; a < p.size(); ++a) {
    if (p[a].band >= 64) continue;  // outside the hashed band range
    if (first_after <= a) first_after = a + 1;
    while (first_after < p.size() && p[first_after].frame == p[a].frame) ++first_after;
    std::size_t end = first_after;
    while (end < p.size() && end - first_after < rule.partners && p[end].frame - p[a].frame <= reach) ++end;
    const std::uint32_t b0 = p[a].band;
    for (std::size_t i = first_after; i < end; ++i) {
      if (p[i].band >= 64) continue;
      const std::uint32_t d1 = p[i].frame - p[a].frame;
      const std::uint32_t pair = b0 | std::uint32_t{p[i].band} << 6 | d1 << 12;
      if (rule.peaks == 2) {
        const std::uint32_t h = mix(pair);
        if (kept(h, rule.keep_in)) out.push_back({h, p[a].frame});
        continue;
      }
      for (std::size_t j = i + 1; j < end; ++j) {
        if (p[j].band >= 64) continue;
        const std::uint32_t d2 = p[j].frame - p[i].frame;  // 0 when i and j share a window
        const std::uint32_t h = mix(pair | std::uint32_t{p[j].band} << 17 | d2 << 23 | 1u << 31);
        if (kept(h, rule.keep_in)) out.push_back({h, p[a].frame});
      }
    }
  }
  return out;
}

std::string rule_text(const CombinationRule& rule) {
  return "peaks " + std::to_string(rule.peaks) + " partners " + std::to_string(rule.partners) + " reach " +
         std::to_string(rule.reach) + " keep 1/" + std::to_string(rule.keep_in);
}

}  // namespace vesk::tool
