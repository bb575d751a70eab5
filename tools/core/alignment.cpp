// SPDX-License-Identifier: MIT
#include "alignment.hpp"

#include <algorithm>
#include <array>

namespace vesk::tool {
namespace {

constexpr std::uint32_t kSecondWindows = 22;
constexpr std::int64_t kApart = 3;

// The windows a signature's peaks lie in: its window count, or more when a
// signature made by hand (a rescaled query) has peaks past it.
std::uint32_t extent(const peaks::Signature& sig) {
  return sig.peaks.empty() ? sig.frames : std::max(sig.frames, sig.peaks.back().frame + 1);
}

Alignment measure(const peaks::Signature& query, const peaks::Signature& ref, const OffsetVotes& votes,
                  std::int64_t offset) {
  Alignment a{offset, votes.score(offset), 0, 0};
  const std::uint32_t frames = extent(query);
  const std::size_t blocks = (std::size_t{frames} + kSecondWindows - 1) / kSecondWindows;
  std::vector<std::uint32_t> hits(blocks, 0);
  for (const auto& p : query.peaks) {
    const std::int64_t w = std::int64_t{p.frame} - offset;
    if (w < 0 || w >= std::int64_t{extent(ref)}) continue;
    const peaks::Peak at{static_cast<std::uint32_t>(w), p.band};
    if (std::binary_search(ref.peaks.begin(), ref.peaks.end(), at)) {
      ++a.exact;
      ++hits[p.frame / kSecondWindows];
    }
  }
  // Seconds of the query that lie inside the reference at all.
  std::size_t used = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::int64_t from = std::int64_t{kSecondWindows} * static_cast<std::int64_t>(b);
    const std::int64_t to = std::min<std::int64_t>(from + kSecondWindows, frames);
    used += std::min<std::int64_t>(to, std::int64_t{ref.frames} + offset) > std::max(from, offset);
  }
  const double mean = used == 0 ? 0.0 : static_cast<double>(a.exact) / static_cast<double>(used);
  for (const auto h : hits) a.spread += h > 0 && 2.0 * static_cast<double>(h) >= mean;
  return a;
}

}  // namespace

std::uint32_t OffsetVotes::at(std::int64_t offset) const {
  if (offset < first || offset > last()) return 0;
  return counts[static_cast<std::size_t>(offset - first)];
}

std::uint32_t OffsetVotes::score(std::int64_t offset) const { return at(offset - 1) + at(offset) + at(offset + 1); }

std::uint32_t overlap(std::int64_t offset, std::uint32_t query_frames, std::uint32_t ref_frames) {
  const std::int64_t from = std::max<std::int64_t>(0, offset);
  const std::int64_t to = std::min<std::int64_t>(query_frames, std::int64_t{ref_frames} + offset);
  return to > from ? static_cast<std::uint32_t>(to - from) : 0;
}

BandPeaks band_peaks(const peaks::Signature& ref) {
  BandPeaks out;
  out.frames = extent(ref);
  out.start.assign(peaks::kBandSlots + 1, 0);
  for (const auto& p : ref.peaks)
    if (p.band < peaks::kBandSlots) ++out.start[p.band + 1];
  for (std::size_t b = 0; b < peaks::kBandSlots; ++b) out.start[b + 1] += out.start[b];
  out.below.resize(out.start[peaks::kBandSlots]);
  std::vector<std::size_t> fill(out.start.begin(), out.start.end() - 1);
  for (const auto& p : ref.peaks)
    if (p.band < peaks::kBandSlots) out.below[fill[p.band]++] = out.frames - 1 - p.frame;
  return out;
}

OffsetVotes offset_votes(const peaks::Signature& query, const BandPeaks& ref) {
  OffsetVotes v;
  const std::uint32_t qf = extent(query), rf = ref.frames;
  if (qf == 0 || rf == 0) return v;
  v.first = 1 - std::int64_t{rf};
  v.counts.assign(std::size_t{qf} + rf - 1, 0);
  // Slot p.frame - f - first is p.frame + (rf - 1 - f): a query peak's
  // votes land at its own frame plus each reference peak's distance below
  // the reference's last window.
  std::uint32_t* const counts = v.counts.data();
  for (const auto& p : query.peaks) {
    if (p.band >= peaks::kBandSlots) continue;
    std::uint32_t* const at = counts + p.frame;
    const std::uint32_t* d = ref.below.data() + ref.start[p.band];
    const std::uint32_t* const end = ref.below.data() + ref.start[p.band + 1];
    for (; d != end; ++d) ++at[*d];
  }
  return v;
}

OffsetVotes offset_votes(const peaks::Signature& query, const peaks::Signature& ref) {
  return offset_votes(query, band_peaks(ref));
}

std::vector<Alignment> near_alignments(const peaks::Signature& query, const peaks::Signature& ref,
                                       const OffsetVotes& votes, std::int64_t best) {
  const double bar = kNearEqual * static_cast<double>(votes.score(best));
  // Every offset's score, and those one past each end, summed once:
  // score[k] is votes.score(votes.first + k - 1).
  const std::size_t n = votes.counts.size();
  std::vector<std::uint32_t> score(n + 2, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = i; k < i + 3; ++k) score[k] += votes.counts[i];
  std::vector<std::int64_t> offsets{best};
  for (std::int64_t o = votes.first; o <= votes.last(); ++o) {
    const std::size_t k = static_cast<std::size_t>(o - votes.first) + 1;
    const std::uint32_t s = score[k];
    if (static_cast<double>(s) < bar || (o - best <= kApart && best - o <= kApart)) continue;
    if (s < score[k - 1] || s < score[k + 1]) continue;
    // The three-offset sum peaks around the most-voted offset: take that.
    std::int64_t at = o;
    for (const std::int64_t c : {o - 1, o + 1})
      if (votes.at(c) > votes.at(at) || (votes.at(c) == votes.at(at) && c < at)) at = c;
    if (at - best <= kApart && best - at <= kApart) continue;
    o = std::max(o, at);  // the scan goes on after both
    if (offsets.size() > 1 && at - offsets.back() < kApart) {
      // Two maxima of one plateau: keep the higher.
      if (votes.at(at) > votes.at(offsets.back())) offsets.back() = at;
      continue;
    }
    offsets.push_back(at);
  }
  std::vector<Alignment> out;
  for (const auto o : offsets) out.push_back(measure(query, ref, votes, o));
  const bool any_inside = std::any_of(out.begin(), out.end(), [](const Alignment& a) { return a.offset <= 0; });
  std::stable_sort(out.begin(), out.end(), [&](const Alignment& a, const Alignment& b) {
    if (any_inside && (a.offset <= 0) != (b.offset <= 0)) return a.offset <= 0;
    if (a.spread != b.spread) return a.spread > b.spread;
    if (a.exact != b.exact) return a.exact > b.exact;
    return a.score > b.score;
  });
  return out;
}

}  // namespace vesk::tool
