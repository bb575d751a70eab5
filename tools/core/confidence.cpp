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
// A background score this many robust deviations above its neighbours'
// median is the query's own recording aligned elsewhere, not chance (3.5: a
// chance score rises that far about once in 4,000). The neighbours are the
// kLocalReach background offsets on each side (about a second).
constexpr double kChanceDeviations = 3.5;
constexpr std::size_t kLocalReach = 22;
constexpr double kTenthPercentileDeviations = 1.2815515655446004;

// Which background scores are chance. Music that repeats bar by bar lets
// the query align with the other bars of its own recording: narrow peaks far
// above the scores around them, which would widen the background until the
// true alignment looked ordinary. The chance level itself may rise and fall
// along the reference (loud and quiet passages); that stays in. So each
// score is compared with the median of its neighbours (kLocalReach on each
// side), and a rise above it of more than kChanceDeviations robust
// deviations is left out. The deviation is set by the rises' median and
// 10th percentile, which the peaks do not reach (a normal's 10th percentile
// lies 1.2816 deviations below its median), and is at least a Poisson one.
std::vector<bool> chance_scores(const std::vector<std::uint32_t>& scores) {
  const std::size_t n = scores.size();
  std::vector<double> rise(n);
  // The neighbours of score i, kept sorted as the window slides: one score
  // leaves and one enters per step, where a selection per score would
  // reorder the whole window.
  std::vector<std::uint32_t> near;
  near.reserve(2 * kLocalReach + 1);
  for (std::size_t j = 0; j < std::min(n, kLocalReach); ++j)
    near.insert(std::upper_bound(near.begin(), near.end(), scores[j]), scores[j]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > kLocalReach) near.erase(std::lower_bound(near.begin(), near.end(), scores[i - kLocalReach - 1]));
    if (i + kLocalReach < n) {
      const std::uint32_t in = scores[i + kLocalReach];
      near.insert(std::upper_bound(near.begin(), near.end(), in), in);
    }
    rise[i] = static_cast<double>(scores[i]) - static_cast<double>(near[near.size() / 2]);
  }
  auto at = [](std::vector<double> v, std::size_t k) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
  };
  std::vector<double> level(scores.begin(), scores.end());
  const double median = at(level, n / 2);
  const double rise_median = at(rise, n / 2), rise_low = at(rise, n / 10);
  const double spread =
      std::max((rise_median - rise_low) / kTenthPercentileDeviations, std::sqrt(std::max(median, 1.0)));
  std::vector<bool> chance(n);
  for (std::size_t i = 0; i < n; ++i) chance[i] = rise[i] <= rise_median + kChanceDeviations * spread;
  return chance;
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
  const auto chance = chance_scores(scores);
  double sum = 0.0, sq = 0.0;
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (!chance[i]) continue;
    const double s = static_cast<double>(scores[i]);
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
  return decide(
      query, rows, signature_of, [&](std::uint64_t ref) { return offset_votes(query, signature_of(ref)); }, lib,
      options);
}

Decision decide(const peaks::Signature& query, const std::vector<Candidate>& rows,
                const std::function<const peaks::Signature&(std::uint64_t)>& signature_of,
                const std::function<OffsetVotes(std::uint64_t)>& votes_of, const LibraryStats& lib,
                const DecisionOptions& options) {
  Decision d;
  if (rows.empty() || query.peaks.empty()) return d;
  const double n = comparisons(lib, query.frames, options.tries);
  std::vector<Judged> judged;
  std::vector<OffsetVotes> votes;
  for (std::size_t i = 0; i < rows.size() && i < kDecisionRows; ++i) {
    const auto& ref = signature_of(rows[i].ref);
    votes.push_back(votes_of(rows[i].ref));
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
