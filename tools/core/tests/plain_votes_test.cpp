// SPDX-License-Identifier: MIT
// The decision's vote histogram and background against plain versions kept
// here: a list per band for the votes, and a full sort of each score's
// neighbours for their median. The library's versions must give the same
// counts and the same moments, bit for bit, on many inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "alignment.hpp"
#include "confidence.hpp"
#include "ffi/index_builder.hpp"
#include "peaks/peaks.hpp"
#include "reference/voices.hpp"

namespace vesk::tool {
namespace {

OffsetVotes plain_offset_votes(const peaks::Signature& query, const peaks::Signature& ref) {
  const auto extent = [](const peaks::Signature& s) {
    return s.peaks.empty() ? s.frames : std::max(s.frames, s.peaks.back().frame + 1);
  };
  OffsetVotes v;
  const std::uint32_t qf = extent(query), rf = extent(ref);
  if (qf == 0 || rf == 0) return v;
  v.first = 1 - std::int64_t{rf};
  v.counts.assign(std::size_t{qf} + rf - 1, 0);
  std::vector<std::vector<std::uint32_t>> bands(peaks::kBandSlots);
  for (const auto& p : ref.peaks)
    if (p.band < bands.size()) bands[p.band].push_back(p.frame);
  for (const auto& q : query.peaks) {
    if (q.band >= bands.size()) continue;
    for (const std::uint32_t f : bands[q.band])
      ++v.counts[static_cast<std::size_t>(std::int64_t{q.frame} - f - v.first)];
  }
  return v;
}

// The median (upper, for an even count) of scores[from, to), by sorting.
double plain_median(const std::vector<std::uint32_t>& scores, std::size_t from, std::size_t to) {
  std::vector<std::uint32_t> near(scores.begin() + static_cast<std::ptrdiff_t>(from),
                                  scores.begin() + static_cast<std::ptrdiff_t>(to));
  std::sort(near.begin(), near.end());
  return static_cast<double>(near[near.size() / 2]);
}

double plain_order(std::vector<double> v, std::size_t k) {
  std::sort(v.begin(), v.end());
  return v[k];
}

// `left_out` counts the scores taken for repeats.
Background plain_background(const OffsetVotes& votes, std::int64_t best, std::uint32_t qf, std::uint32_t rf,
                            std::size_t& left_out) {
  left_out = 0;
  const std::int64_t reach = std::max<std::int64_t>(kBackgroundReach, qf);
  // 2 reach + 1 offsets around the best one, moved inside the histogram,
  // all of it when it is narrower.
  const std::int64_t from = std::max(votes.first, std::min(best - reach, votes.last() - 2 * reach));
  std::vector<std::uint32_t> scores;
  for (std::int64_t o = from; o <= std::min(votes.last(), from + 2 * reach); ++o)
    if (std::abs(o - best) > kBackgroundExclusion && overlap(o, qf, rf) >= (std::min(qf, rf) + 1) / 2)
      scores.push_back(votes.score(o));
  Background b;
  b.offsets = static_cast<std::uint32_t>(scores.size());
  if (scores.size() < 8) {
    double all = 0.0;
    for (const auto c : votes.counts) all += c;
    const double span = std::max(1.0, static_cast<double>(votes.counts.size()));
    b.mean = b.variance = 3.0 * std::max(all - votes.score(best), 0.0) / span;
    return b;
  }
  const std::size_t n = scores.size(), reach_each = 22;
  std::vector<double> rise;
  for (std::size_t i = 0; i < n; ++i)
    rise.push_back(scores[i] -
                   plain_median(scores, i > reach_each ? i - reach_each : 0, std::min(n, i + reach_each + 1)));
  const double median = plain_order({scores.begin(), scores.end()}, n / 2);
  const double mid = plain_order(rise, n / 2), low = plain_order(rise, n / 10);
  const double spread = std::max((mid - low) / 1.2815515655446004, std::sqrt(std::max(median, 1.0)));
  double sum = 0.0, sq = 0.0;
  b.offsets = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (rise[i] > mid + 3.5 * spread) {
      ++left_out;
      continue;
    }
    sum += scores[i];
    sq += static_cast<double>(scores[i]) * scores[i];
    ++b.offsets;
  }
  b.mean = sum / b.offsets;
  b.variance = std::max(0.0, sq / b.offsets - b.mean * b.mean);
  return b;
}

// The alignments near_alignments considers, plainly: local maxima of the
// score of at least kNearEqual of the best's, moved to their most-voted
// offset, three windows apart, the higher of two kept.
std::vector<std::int64_t> plain_near_offsets(const OffsetVotes& v, std::int64_t best) {
  const auto score = [&](std::int64_t o) { return v.at(o - 1) + v.at(o) + v.at(o + 1); };
  const double bar = kNearEqual * score(best);
  std::vector<std::int64_t> out{best};
  for (std::int64_t o = v.first; o <= v.last(); ++o) {
    const std::uint32_t s = score(o);
    if (std::abs(o - best) <= 3 || s < bar || s < score(o - 1) || s < score(o + 1)) continue;
    std::int64_t peak = v.at(o - 1) >= v.at(o) ? o - 1 : o;
    if (v.at(o + 1) > v.at(peak)) peak = o + 1;
    if (std::abs(peak - best) <= 3) continue;
    o = std::max(o, peak);
    if (out.size() == 1 || peak - out.back() >= 3)
      out.push_back(peak);
    else if (v.at(peak) > v.at(out.back()))
      out.back() = peak;
  }
  return out;
}

// An alignment's exact peaks and spread, plainly: each query peak looked up
// among all the reference's (ascending) at that offset, and the query seconds that hold at
// least half the mean of those inside the reference.
Alignment plain_measure(const peaks::Signature& query, const peaks::Signature& ref, std::int64_t offset) {
  Alignment a{offset, 0, 0, 0};
  const std::uint32_t frames =
      query.peaks.empty() ? query.frames : std::max(query.frames, query.peaks.back().frame + 1);
  std::map<std::uint32_t, std::uint32_t> per_second;
  for (const auto& p : query.peaks) {
    const std::int64_t w = std::int64_t{p.frame} - offset;
    if (w < 0 || w > std::int64_t{UINT32_MAX}) continue;
    if (std::binary_search(ref.peaks.begin(), ref.peaks.end(), peaks::Peak{static_cast<std::uint32_t>(w), p.band}))
      ++a.exact, ++per_second[p.frame / 22];
  }
  std::size_t inside = 0;
  for (std::uint32_t from = 0; from < frames; from += 22) {
    const std::int64_t lo = std::max<std::int64_t>(from, offset);
    const std::int64_t hi = std::min<std::int64_t>(std::min<std::uint32_t>(from + 22, frames), ref.frames + offset);
    inside += hi > lo;
  }
  const double mean = inside == 0 ? 0.0 : static_cast<double>(a.exact) / static_cast<double>(inside);
  for (const auto& [second, h] : per_second) a.spread += 2.0 * h >= mean;
  return a;
}

// Peaks at random windows and bands, a few of them in the bands no list
// holds (at kBandSlots and over) and past the signature's window count.
peaks::Signature random_peaks(reference::SplitMix64& rng, std::uint32_t frames, std::uint32_t per_window) {
  peaks::Signature s;
  s.frames = frames;
  for (std::uint32_t t = 0; t < frames + 2; ++t) {
    const std::uint32_t n = static_cast<std::uint32_t>(rng.next() % (2 * per_window + 1));
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint64_t r = rng.next() % 1000;
      const auto band = static_cast<std::uint16_t>(r < 5 ? peaks::kBandSlots + r : r % peaks::kBands);
      s.peaks.push_back({t, band});
    }
  }
  std::sort(s.peaks.begin(), s.peaks.end());
  s.peaks.erase(std::unique(s.peaks.begin(), s.peaks.end()), s.peaks.end());
  return s;
}

TEST(PlainVotes, OffsetVotesEqualThePlainCount) {
  reference::SplitMix64 rng{41};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const auto rf = static_cast<std::uint32_t>(rng.next() % 3000);
    const auto r = random_peaks(rng, rf, 1 + static_cast<std::uint32_t>(rng.next() % 8));
    const BandPeaks kept = band_peaks(r);
    // The reference's band peaks made once serve several queries.
    for (int k = 0; k < 3; ++k) {
      const auto qf = static_cast<std::uint32_t>(rng.next() % 150);
      const auto q = random_peaks(rng, qf, 1 + static_cast<std::uint32_t>(rng.next() % 8));
      const auto want = plain_offset_votes(q, r);
      const auto got = offset_votes(q, r);
      EXPECT_EQ(got.first, want.first);
      ASSERT_EQ(got.counts, want.counts);
      const auto again = offset_votes(q, kept);
      EXPECT_EQ(again.first, want.first);
      ASSERT_EQ(again.counts, want.counts);
    }
  }
}

// A reference's row read off its votes is its row in the library's match:
// random references and queries, raw peaks past their window count and in
// bands no list holds, none that vote, long references whose votes spread
// thinly.
TEST(PlainVotes, VotedRowIsTheLibraryRow) {
  reference::SplitMix64 rng{59};
  std::size_t rows = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const auto rf = static_cast<std::uint32_t>(rng.next() % (round % 10 == 0 ? 100000 : 3000));
    const auto r = random_peaks(rng, rf, round % 10 == 0 ? 1 : 1 + static_cast<std::uint32_t>(rng.next() % 6));
    const auto q =
        random_peaks(rng, static_cast<std::uint32_t>(rng.next() % 150), 1 + static_cast<std::uint32_t>(rng.next() % 6));
    IndexBuilder alone;
    ASSERT_TRUE(ffi::index_append(alone, r));
    const std::vector<table::Match> want = ffi::index_match(alone, q);
    const std::optional<VotedRow> got = voted_row(offset_votes(q, r));
    ASSERT_EQ(got.has_value(), !want.empty());
    if (!got) continue;
    EXPECT_EQ(got->offset, want[0].offset);
    EXPECT_EQ(got->score, want[0].score);
    EXPECT_EQ(got->votes, want[0].votes);
    ++rows;
  }
  EXPECT_GT(rows, 300u);
}

// Histograms of every kind the decision meets: flat chance, a level that
// drifts, a looping track's evenly spaced peaks, few distinct values (many
// equal neighbours), and offsets too few to measure; the best offset
// anywhere, edges included.
TEST(PlainVotes, BackgroundEqualsThePlainMeasure) {
  reference::SplitMix64 rng{43};
  std::uint32_t measured = 0, cut = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    const auto qf = static_cast<std::uint32_t>(1 + rng.next() % 300);
    const auto rf = static_cast<std::uint32_t>(1 + rng.next() % 2500);
    OffsetVotes v{1 - std::int64_t{rf}, std::vector<std::uint32_t>(std::size_t{qf} + rf - 1)};
    const std::uint64_t kind = rng.next() % 4;
    const std::uint64_t range = kind == 3 ? 3 : 1 + rng.next() % 40;
    for (std::size_t i = 0; i < v.counts.size(); ++i) {
      std::uint64_t c = rng.next() % range;
      if (kind == 1) c += i / 50;
      if (kind == 2 && i % 11 == 0) c += 40 + rng.next() % 30;
      v.counts[i] = static_cast<std::uint32_t>(c);
    }
    const std::int64_t best = v.first + static_cast<std::int64_t>(rng.next() % v.counts.size());
    v.counts[static_cast<std::size_t>(best - v.first)] += static_cast<std::uint32_t>(rng.next() % 200);
    std::size_t left_out = 0;
    const Background want = plain_background(v, best, qf, rf, left_out);
    const Background got = background(v, best, qf, rf);
    EXPECT_EQ(got.offsets, want.offsets);
    EXPECT_EQ(got.mean, want.mean);
    EXPECT_EQ(got.variance, want.variance);
    measured += want.offsets >= 8;
    cut += left_out > 0;
  }
  // The cases reach the measured background and the cutting of repeats.
  EXPECT_GT(measured, 1000u);
  EXPECT_GT(cut, 50u);
}

// Histograms with near-equal peaks (a looping track), plateaus and ties,
// the best offset anywhere: the same alignments as the plain scan, each
// with its score.
TEST(PlainVotes, NearAlignmentsEqualThePlainScan) {
  reference::SplitMix64 rng{47};
  std::size_t several = 0;
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    const auto qf = static_cast<std::uint32_t>(1 + rng.next() % 120);
    const auto rf = static_cast<std::uint32_t>(1 + rng.next() % 1500);
    OffsetVotes v{1 - std::int64_t{rf}, std::vector<std::uint32_t>(std::size_t{qf} + rf - 1)};
    const std::uint64_t range = 1 + rng.next() % 6, period = 5 + rng.next() % 40, loud = rng.next() % 30;
    for (std::size_t i = 0; i < v.counts.size(); ++i)
      v.counts[i] = static_cast<std::uint32_t>(rng.next() % range + (i % period < 2 ? loud : 0));
    std::int64_t best = v.first;
    for (std::int64_t o = v.first; o <= v.last(); ++o)
      if (v.at(o) > v.at(best)) best = o;
    if (rng.next() % 4 == 0) best = v.first + static_cast<std::int64_t>(rng.next() % v.counts.size());
    const auto query = random_peaks(rng, qf, 2), ref = random_peaks(rng, rf, 2);
    std::vector<std::int64_t> want = plain_near_offsets(v, best);
    std::vector<std::int64_t> got;
    for (const Alignment& a : near_alignments(query, ref, v, best)) {
      EXPECT_EQ(a.score, v.score(a.offset));
      const Alignment plain = plain_measure(query, ref, a.offset);
      EXPECT_EQ(a.exact, plain.exact) << "offset " << a.offset;
      EXPECT_EQ(a.spread, plain.spread) << "offset " << a.offset;
      got.push_back(a.offset);
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want);
    several += want.size() > 2;
  }
  EXPECT_GT(several, 100u);
}

// Queries cut from their reference, their peaks thinned, moved and some
// repeated (as a rescaled query repeats them), against their own votes: the
// right alignment meets most peaks, and a looping reference gives several
// near-equal ones. Each alignment measures as the plain lookup does.
TEST(PlainVotes, NearAlignmentsMeasureAsThePlainLookup) {
  reference::SplitMix64 rng{53};
  std::size_t met = 0, several = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const auto rf = static_cast<std::uint32_t>(50 + rng.next() % 1500);
    peaks::Signature ref = random_peaks(rng, rf, 1 + static_cast<std::uint32_t>(rng.next() % 4));
    if (rng.next() % 3 == 0) {
      // A loop: the first 40 windows' peaks again and again.
      std::vector<peaks::Peak> loop;
      for (const auto& p : ref.peaks)
        if (p.frame < 40) loop.push_back(p);
      ref.peaks.clear();
      for (std::uint32_t t = 0; t < rf; t += 40)
        for (const auto& p : loop)
          if (p.frame + t < rf) ref.peaks.push_back({p.frame + t, p.band});
    }
    const auto cut = static_cast<std::uint32_t>(rng.next() % rf);
    const auto qf = static_cast<std::uint32_t>(1 + rng.next() % 200);
    peaks::Signature query;
    query.frames = qf;
    for (const auto& p : ref.peaks) {
      if (p.frame < cut || p.frame >= cut + qf || rng.next() % 4 == 0) continue;
      query.peaks.push_back({p.frame - cut, p.band});
      if (rng.next() % 10 == 0) query.peaks.push_back({p.frame - cut, p.band});
    }
    const OffsetVotes v = offset_votes(query, ref);
    if (v.counts.empty()) continue;
    std::int64_t best = v.first;
    for (std::int64_t o = v.first; o <= v.last(); ++o)
      if (v.score(o) > v.score(best)) best = o;
    const auto alignments = near_alignments(query, ref, v, best);
    for (const Alignment& a : alignments) {
      const Alignment plain = plain_measure(query, ref, a.offset);
      EXPECT_EQ(a.exact, plain.exact) << "offset " << a.offset;
      EXPECT_EQ(a.spread, plain.spread) << "offset " << a.offset;
      met += a.exact > 10;
    }
    several += alignments.size() > 2;
  }
  // The cases reach alignments that meet many peaks, and rankings of several.
  EXPECT_GT(met, 100u);
  EXPECT_GT(several, 20u);
}

}  // namespace
}  // namespace vesk::tool
