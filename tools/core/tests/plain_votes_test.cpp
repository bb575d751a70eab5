// SPDX-License-Identifier: MIT
// The decision's vote histogram and background against plain versions kept
// here: a list per band for the votes, and a full sort of each score's
// neighbours for their median. The library's versions must give the same
// counts and the same moments, bit for bit, on many inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "alignment.hpp"
#include "confidence.hpp"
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
      got.push_back(a.offset);
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want);
    several += want.size() > 2;
  }
  EXPECT_GT(several, 100u);
}

}  // namespace
}  // namespace vesk::tool
