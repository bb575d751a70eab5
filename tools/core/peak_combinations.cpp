// SPDX-License-Identifier: MIT
#include "peak_combinations.hpp"

#include <algorithm>
#include <string>

namespace vesk::tool {
namespace {

// A bijection of 64-bit words that spreads every input bit over the output
// (the finaliser of MurmurHash3), so that distinct groups rarely share the
// 32 bits kept and both the bucket bits and the keep choice are well mixed.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

constexpr std::uint32_t kMaxPeaks = 5;
constexpr std::uint32_t kMaxPartners = 16;

std::uint64_t choose(std::uint64_t n, std::uint64_t k) {
  std::uint64_t c = 1;
  for (std::uint64_t i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

}  // namespace

std::vector<Combination> peak_combinations(const peaks::Signature& sig, const CombinationRule& rule) {
  std::vector<Combination> out;
  const std::vector<peaks::Peak>& p = sig.peaks;
  const std::uint32_t reach = std::min<std::uint32_t>(rule.reach, 31);
  const std::uint32_t size = std::clamp<std::uint32_t>(rule.peaks, 2, kMaxPeaks);
  const std::size_t k = size - 1;  // partners in a group
  const std::size_t partners = std::min<std::uint32_t>(rule.partners, kMaxPartners);
  std::size_t pick[kMaxPeaks - 1];
  std::size_t first_after = 0;  // first peak in a later window than the anchor
  for (std::size_t a = 0; a < p.size(); ++a) {
    if (first_after <= a) first_after = a + 1;
    while (first_after < p.size() && p[first_after].frame == p[a].frame) ++first_after;
    std::size_t end = first_after;
    while (end < p.size() && end - first_after < partners && p[end].frame - p[a].frame <= reach) ++end;
    const std::size_t n = end - first_after;
    if (n < k) continue;
    // Every k of the n partners, in ascending order of position.
    for (std::size_t i = 0; i < k; ++i) pick[i] = i;
    for (;;) {
      // Bands (6 bits: 59 of them) and gaps (5 bits: at most 31), then the
      // size, so that groups of different sizes never share a word.
      std::uint64_t word = p[a].band;
      std::uint32_t previous = p[a].frame;
      for (std::size_t i = 0; i < k; ++i) {
        const peaks::Peak& q = p[first_after + pick[i]];
        word = word << 6 | q.band;
        word = word << 5 | (q.frame - previous);  // 0 when two partners share a window
        previous = q.frame;
      }
      const std::uint64_t h = mix(word << 3 | size);
      if (rule.keep_in <= 1 || (h & 0xffffffffu) % rule.keep_in == 0)
        out.push_back({static_cast<std::uint32_t>(h >> 32), p[a].frame});
      std::size_t i = k;
      while (i > 0 && pick[i - 1] == n - k + i - 1) --i;
      if (i == 0) break;
      ++pick[i - 1];
      for (std::size_t j = i; j < k; ++j) pick[j] = pick[j - 1] + 1;
    }
  }
  return out;
}

double combinations_per_peak(const CombinationRule& rule) {
  const std::uint32_t size = std::clamp<std::uint32_t>(rule.peaks, 2, kMaxPeaks);
  const std::uint32_t partners = std::min<std::uint32_t>(rule.partners, kMaxPartners);
  return partners < size - 1 ? 0.0 : static_cast<double>(choose(partners, size - 1));
}

std::string rule_text(const CombinationRule& rule) {
  return "peaks " + std::to_string(rule.peaks) + " partners " + std::to_string(rule.partners) + " reach " +
         std::to_string(rule.reach) + " keep 1/" + std::to_string(rule.keep_in) + " hash 64";
}

}  // namespace vesk::tool
