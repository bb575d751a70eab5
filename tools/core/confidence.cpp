// SPDX-License-Identifier: MIT
#include "confidence.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace vesk::tool {
namespace {

// A reference that got no background vote still has some chance level: a
// few votes on some offset are always possible.
constexpr double kMeanFloor = 0.05;
// Enough background offsets for a mean and a variance.
constexpr std::uint32_t kMinBackground = 8;
// Background scores more than this many robust deviations above the median
// are the query's own recording aligned elsewhere, not chance (3.5: a chance
// score lies there about once in 4,000).
constexpr double kChanceDeviations = 3.5;
constexpr double kTenthPercentileDeviations = 1.2815515655446004;

// The highest background score chance explains. Music that repeats bar by
// bar lets the query align with the other bars of its own recording: those
// offsets score far above chance and would widen the background until the
// true alignment looked ordinary. The median and the lower tail (the 10th
// percentile) are untouched by them, so they set the spread: a normal's
// 10th percentile lies 1.2816 deviations below its median, and the spread is
// at least a Poisson one.
double chance_ceiling(std::vector<std::uint32_t> scores) {
  const std::size_t n = scores.size();
  std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(n / 2), scores.end());
  const double median = static_cast<double>(scores[n / 2]);
  std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(n / 10), scores.end());
  const double low = static_cast<double>(scores[n / 10]);
  const double spread = std::max((median - low) / kTenthPercentileDeviations, std::sqrt(std::max(median, 1.0)));
  return median + kChanceDeviations * spread;
}

}  // namespace

double log10_tail(std::uint32_t score, double mean, double variance) {
  const double m = std::max(mean, kMeanFloor);
  const double s = static_cast<double>(score);
  if (s <= m) return 0.0;
  // log P(S = score), then the tail as P(S = score) times the sum of the
  // ratios of successive terms, which fall below 1 above the mean.
  const bool poisson = variance <= m;
  const double r = poisson ? 0.0 : m * m / (variance - m);
  const double p = poisson ? 0.0 : m / variance;
  double log_pmf = 0.0;
  if (poisson) {
    log_pmf = -m;
    for (std::uint32_t k = 1; k <= score; ++k) log_pmf += std::log(m / static_cast<double>(k));
  } else {
    log_pmf = r * std::log(p) + s * std::log(1.0 - p);
    for (std::uint32_t k = 0; k < score; ++k)
      log_pmf += std::log((static_cast<double>(k) + r) / (static_cast<double>(k) + 1.0));
  }
  double term = 1.0, sum = 1.0;
  for (std::uint32_t i = 0; i < 1000000; ++i) {
    const double k = s + static_cast<double>(i);
    term *= poisson ? m / (k + 1.0) : (k + r) * (1.0 - p) / (k + 1.0);
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return std::min(0.0, (log_pmf + std::log(sum)) / std::log(10.0));
}

double evidence(std::uint32_t score, double mean, double variance, double comparisons) {
  const double n = std::max(comparisons, 1.0);
  return std::max(0.0, -(std::log10(n) + log10_tail(score, mean, variance)));
}

bool is_match(double confidence, double threshold) { return confidence >= threshold; }

Background background(const OffsetVotes& votes, std::int64_t best, std::uint32_t query_frames,
                      std::uint32_t ref_frames) {
  const std::uint32_t need = (std::min(query_frames, ref_frames) + 1) / 2;
  // Only the offsets near the best one: a reference's density changes along
  // it (quiet and loud passages), and the chance level that matters is the
  // one where the query landed.
  const std::int64_t reach = std::max<std::int64_t>(kBackgroundReach, query_frames);
  std::int64_t from = std::max(votes.first, best - reach), to = std::min(votes.last(), best + reach);
  if (to - from < 2 * reach) {
    from = std::max(votes.first, to - 2 * reach);
    to = std::min(votes.last(), from + 2 * reach);
  }
  std::vector<std::uint32_t> scores;
  for (std::int64_t o = from; o <= to; ++o) {
    if (o - best <= kBackgroundExclusion && best - o <= kBackgroundExclusion) continue;
    if (overlap(o, query_frames, ref_frames) < need) continue;
    scores.push_back(votes.score(o));
  }
  Background b;
  if (scores.size() < kMinBackground) {
    // Too short to measure: the votes outside the best score spread evenly
    // over the offsets, Poisson.
    std::uint64_t all = 0;
    for (const auto c : votes.counts) all += c;
    const double rest = static_cast<double>(all) - static_cast<double>(votes.score(best));
    const double span = std::max<double>(1.0, static_cast<double>(votes.counts.size()));
    b.offsets = static_cast<std::uint32_t>(scores.size());
    b.mean = b.variance = 3.0 * std::max(rest, 0.0) / span;
    return b;
  }
  const double cut = chance_ceiling(scores);
  double sum = 0.0, sq = 0.0;
  std::uint32_t n = 0;
  for (const auto score : scores) {
    const double s = static_cast<double>(score);
    if (s > cut) continue;
    sum += s;
    sq += s * s;
    ++n;
  }
  b.offsets = n;
  b.mean = sum / n;
  b.variance = std::max(0.0, sq / n - b.mean * b.mean);
  return b;
}

Background row_background(std::uint32_t score, std::uint32_t votes, std::uint32_t query_frames,
                          std::uint32_t ref_frames) {
  const double span = static_cast<double>(query_frames) + static_cast<double>(ref_frames) - 1.0;
  const double rest = std::max(0.0, static_cast<double>(votes) - static_cast<double>(score));
  Background b;
  b.mean = 3.0 * rest / std::max(1.0, span - 3.0);
  b.variance = kRowDispersion * b.mean;
  return b;
}

double comparisons(const LibraryStats& lib, std::uint32_t query_frames, std::uint32_t tries) {
  const double per_ref = static_cast<double>(query_frames == 0 ? 0 : query_frames - 1);
  const double n = static_cast<double>(lib.windows) + static_cast<double>(lib.references) * per_ref;
  return std::max(1.0, n) * std::max<double>(1.0, tries);
}

Decision decide(const peaks::Signature& query, const std::vector<Candidate>& rows,
                const std::function<const peaks::Signature&(std::uint64_t)>& signature_of, const LibraryStats& lib,
                const DecisionOptions& options) {
  Decision d;
  if (rows.empty() || query.peaks.empty()) return d;
  const double n = comparisons(lib, query.frames, options.tries);
  std::vector<Judged> judged;
  std::vector<OffsetVotes> votes;
  for (std::size_t i = 0; i < rows.size() && i < kDecisionRows; ++i) {
    const auto& ref = signature_of(rows[i].ref);
    votes.push_back(offset_votes(query, ref));
    const auto bg = background(votes.back(), rows[i].offset, query.frames, ref.frames);
    judged.push_back({rows[i], bg, evidence(rows[i].score, bg.mean, bg.variance, n)});
  }
  std::vector<std::size_t> order(judged.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return judged[a].confidence > judged[b].confidence; });
  std::unordered_set<std::int64_t> groups;
  for (const auto i : order)
    if (groups.insert(judged[i].row.group).second) d.ranked.push_back(judged[i]);

  const auto& answer = d.ranked.front();
  d.confidence = answer.confidence;
  d.match = is_match(d.confidence, options.threshold);
  const auto& ref = signature_of(answer.row.ref);
  const auto& v = votes[order.front()];
  d.alignments = near_alignments(query, ref, v, answer.row.offset);
  for (auto& a : d.alignments) a.confidence = evidence(a.score, answer.background.mean, answer.background.variance, n);
  d.offset = d.alignments.front().offset;
  return d;
}

}  // namespace vesk::tool
