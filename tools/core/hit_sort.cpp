// SPDX-License-Identifier: MIT
#include "hit_sort.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace vesk::tool {
namespace {

constexpr unsigned kDigitBits = 11;
constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
// Below this many words a comparison sort is quicker than the passes.
constexpr std::size_t kRadixFrom = 256;

// The bits needed to hold `span`: 0 for 0, 3 for 5.
unsigned bits_of(std::uint64_t span) {
  unsigned n = 0;
  for (; span != 0; span >>= 1) ++n;
  return n;
}

}  // namespace

void sort_hits(std::vector<std::uint64_t>& hits, std::vector<std::uint64_t>& scratch) {
  const std::size_t n = hits.size();
  if (n < kRadixFrom) {
    std::sort(hits.begin(), hits.end());
    return;
  }
  std::uint32_t id_lo = UINT32_MAX, id_hi = 0, al_lo = UINT32_MAX, al_hi = 0;
  for (const std::uint64_t h : hits) {
    const auto id = static_cast<std::uint32_t>(h >> 32), al = static_cast<std::uint32_t>(h);
    id_lo = std::min(id_lo, id);
    id_hi = std::max(id_hi, id);
    al_lo = std::min(al_lo, al);
    al_hi = std::max(al_hi, al);
  }
  // (id - id_lo) above (alignment - al_lo): ordered as the words are.
  const unsigned shift = bits_of(al_hi - al_lo);
  // Ids 100 to 163 span 63 (6 bits) and alignments spanning 1000 take 10, so width is 16 and two
  // passes do. If all words are equal, width is 0 and no pass runs.
  const unsigned width = shift + bits_of(id_hi - id_lo);
  for (std::uint64_t& h : hits)
    h = std::uint64_t{static_cast<std::uint32_t>(h >> 32) - id_lo} << shift | (static_cast<std::uint32_t>(h) - al_lo);
  scratch.resize(n);
  std::uint64_t* from = hits.data();
  std::uint64_t* to = scratch.data();
  std::array<std::size_t, kDigits> at{};
  for (unsigned low = 0; low < width; low += kDigitBits) {
    // Counts become starting positions: 2, 0, 3 turn into 0, 2, 2.
    at.fill(0);
    for (std::size_t i = 0; i < n; ++i) ++at[(from[i] >> low) & (kDigits - 1)];
    std::size_t sum = 0;
    for (std::size_t& c : at) {
      const std::size_t here = c;
      c = sum;
      sum += here;
    }
    // Reading forward keeps words with equal digits in their order, which preserves what the lower
    // digits' passes sorted.
    for (std::size_t i = 0; i < n; ++i) to[at[(from[i] >> low) & (kDigits - 1)]++] = from[i];
    std::swap(from, to);
  }
  const std::uint64_t mask = (std::uint64_t{1} << shift) - 1;
  // After an odd number of passes `from` is scratch, so this also brings the result back into
  // hits. After an even number it is hits itself, which works because each word is read before its
  // own slot is written.
  for (std::size_t i = 0; i < n; ++i)
    hits[i] = std::uint64_t{static_cast<std::uint32_t>(from[i] >> shift) + id_lo} << 32 |
              (static_cast<std::uint32_t>(from[i] & mask) + al_lo);
}

}  // namespace vesk::tool
