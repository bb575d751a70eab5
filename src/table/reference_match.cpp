// SPDX-License-Identifier: MIT
#include "table/reference_match.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vesk::table {

std::optional<Match> ReferenceMatcher::match(const peaks::Signature& ref, std::uint32_t id) {
  if (q_.rel.empty()) return std::nullopt;
  // The filed peaks' frame range, and per band the count of those the query
  // votes against, in one pass.
  std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t highest = 0;
  std::array<std::size_t, kBandLists + 1> start{};
  for (const peaks::Peak& p : ref.peaks) {
    if (p.band >= kBandLists) continue;
    lowest = std::min(lowest, p.frame);
    highest = std::max(highest, p.frame);
    start[p.band + 1] += q_.count(p.band) != 0;
  }
  detail::VoteCount votes;
  for (std::size_t b = 0; b < kBandLists; ++b) {
    votes.add(q_.count(b), start[b + 1]);
    start[b + 1] += start[b];
  }
  if (votes.held == 0) return std::nullopt;

  // Their frames grouped by band, as distances below the highest, so that
  // each band's run votes as the band lists' runs do.
  below_.resize(start[kBandLists]);
  std::array<std::size_t, kBandLists> fill{};
  std::copy(start.begin(), start.end() - 1, fill.begin());
  for (const peaks::Peak& p : ref.peaks) {
    if (p.band < kBandLists && q_.count(p.band) != 0) below_[fill[p.band]++] = highest - p.frame;
  }
  tally_.begin(lowest, highest, votes);
  for (std::size_t b = 0; b < kBandLists; ++b) {
    if (start[b + 1] != start[b]) tally_.vote(b, below_.data() + start[b], start[b + 1] - start[b]);
  }
  return tally_.finish(id);
}

}  // namespace vesk::table
