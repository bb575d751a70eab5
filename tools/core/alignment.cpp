// SPDX-License-Identifier: MIT
#include "alignment.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace vesk::tool {
namespace {

constexpr std::uint32_t kSecondWindows = 22;
constexpr std::int64_t kApart = 3;

// The windows a signature's peaks lie in: its window count, or more when a
// signature made by hand (a rescaled query) has peaks past it.
std::uint32_t extent(const peaks::Signature& sig) {
  return sig.peaks.empty() ? sig.frames : std::max(sig.frames, sig.peaks.back().frame + 1);
}

// Each of `offsets` measured: its score; the query peaks that meet a
// reference peak of their band there (`ref`'s peaks ascend, as stored), in
// all and per query second; and the spread those make. The reference's
// frames are grouped by band once, and each query peak then meets every
// offset in one walk of its band, so that the many alignments of a chance
// ranking cost about what one does.
std::vector<Alignment> measure(const peaks::Signature& query, const peaks::Signature& ref, const OffsetVotes& votes,
                               const std::vector<std::int64_t>& offsets) {
  // Per band, the reference's frames ascending without repeats.
  std::size_t bands = 0;
  for (const auto& p : ref.peaks) bands = std::max<std::size_t>(bands, std::size_t{p.band} + 1);
  std::vector<std::uint32_t> start(bands + 1, 0), end(bands);
  for (const auto& p : ref.peaks) ++start[p.band + 1];
  for (std::size_t b = 0; b < bands; ++b) start[b + 1] += start[b];
  std::copy(start.begin(), start.end() - 1, end.begin());
  std::vector<std::uint32_t> frames(ref.peaks.size());
  for (const auto& p : ref.peaks)
    if (end[p.band] == start[p.band] || frames[end[p.band] - 1] != p.frame) frames[end[p.band]++] = p.frame;

  // The offsets ascending, each with its place in `offsets`.
  const std::size_t k = offsets.size();
  std::vector<std::pair<std::int64_t, std::size_t>> sorted(k);
  for (std::size_t i = 0; i < k; ++i) sorted[i] = {offsets[i], i};
  std::sort(sorted.begin(), sorted.end());

  // The offsets as a bit set over their range, for a band walk's tests,
  // with the set bits before each word and each distinct offset's first
  // place in `sorted`, so that a bit found tells its offset's place.
  const std::int64_t lowest = k == 0 ? 0 : sorted.front().first;
  const std::uint64_t span = k == 0 ? 0 : static_cast<std::uint64_t>(sorted.back().first - lowest) + 1;
  const auto words = static_cast<std::size_t>((span + 63) / 64);
  std::vector<std::uint64_t> chosen(words, 0);
  std::vector<std::size_t> first_of;  // by distinct offset, ascending
  for (std::size_t j = 0; j < k; ++j) {
    const auto bit = static_cast<std::uint64_t>(sorted[j].first - lowest);
    chosen[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    if (j == 0 || sorted[j].first != sorted[j - 1].first) first_of.push_back(j);
  }
  std::vector<std::uint32_t> before(words + 1, 0);
  for (std::size_t w = 0; w < words; ++w)
    before[w + 1] = before[w] + static_cast<std::uint32_t>(__builtin_popcountll(chosen[w]));

  const std::uint32_t qframes = extent(query);
  const std::size_t seconds = (std::size_t{qframes} + kSecondWindows - 1) / kSecondWindows;
  std::vector<Alignment> out(k);
  std::vector<std::uint32_t> hits(k * seconds, 0);  // per offset, per query second
  // A query peak at `frame` meets the reference at sorted[j]'s offset, j
  // the first of its equals.
  const auto meet = [&](std::size_t j, std::uint32_t frame) {
    for (const std::int64_t o = sorted[j].first; j < k && sorted[j].first == o; ++j) {
      const std::size_t at = sorted[j].second;
      ++out[at].exact;
      ++hits[at * seconds + frame / kSecondWindows];
    }
  };
  for (const auto& p : query.peaks) {
    if (p.band >= bands) continue;
    const std::uint32_t* const first = frames.data() + start[p.band];
    const std::uint32_t* const last = frames.data() + end[p.band];
    const auto n = static_cast<std::size_t>(last - first);
    if (n == 0) continue;
    if (k * 8 <= n) {
      // Few offsets: each looked up in the band.
      for (std::size_t j = 0; j < k; ++j) {
        if (j > 0 && sorted[j].first == sorted[j - 1].first) continue;
        const std::int64_t w = std::int64_t{p.frame} - sorted[j].first;
        if (w < 0 || w > std::int64_t{UINT32_MAX}) continue;
        if (std::binary_search(first, last, static_cast<std::uint32_t>(w))) meet(j, p.frame);
      }
    } else {
      // Many offsets: each of the band's frames gives one, tested in the
      // offsets' bit set.
      for (const std::uint32_t* r = first; r != last; ++r) {
        const std::uint64_t bit = static_cast<std::uint64_t>(std::int64_t{p.frame} - std::int64_t{*r} - lowest);
        if (bit >= span) continue;
        const std::uint64_t word = chosen[bit >> 6], below = (std::uint64_t{1} << (bit & 63)) - 1;
        if ((word >> (bit & 63) & 1) == 0) continue;
        meet(first_of[before[bit >> 6] + static_cast<std::uint32_t>(__builtin_popcountll(word & below))], p.frame);
      }
    }
  }
  for (std::size_t i = 0; i < k; ++i) {
    Alignment& a = out[i];
    a.offset = offsets[i];
    a.score = votes.score(a.offset);
    // Seconds of the query that lie inside the reference at all.
    std::size_t used = 0;
    for (std::size_t b = 0; b < seconds; ++b) {
      const std::int64_t from = std::int64_t{kSecondWindows} * static_cast<std::int64_t>(b);
      const std::int64_t to = std::min<std::int64_t>(from + kSecondWindows, qframes);
      used += std::min<std::int64_t>(to, std::int64_t{ref.frames} + a.offset) > std::max(from, a.offset);
    }
    const double mean = used == 0 ? 0.0 : static_cast<double>(a.exact) / static_cast<double>(used);
    for (std::size_t b = 0; b < seconds; ++b) {
      const std::uint32_t h = hits[i * seconds + b];
      a.spread += h > 0 && 2.0 * static_cast<double>(h) >= mean;
    }
  }
  return out;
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

std::optional<VotedRow> voted_row(const OffsetVotes& votes) {
  std::uint32_t top = 0, total = 0;
  std::size_t best = 0;
  for (std::size_t i = 0; i < votes.counts.size(); ++i) {
    const std::uint32_t c = votes.counts[i];
    total += c;
    if (c > top) top = c, best = i;
  }
  if (top == 0) return std::nullopt;
  const std::int64_t offset = votes.first + static_cast<std::int64_t>(best);
  return VotedRow{offset, votes.score(offset), total};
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
  std::vector<Alignment> out = measure(query, ref, votes, offsets);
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
