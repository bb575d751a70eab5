// SPDX-License-Identifier: MIT
#include "table/match.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace vesk::table {
namespace {

// A histogram over an id's whole offset range costs its width in memory and
// in scanning; below this width, or once the id has at least as many votes
// as the range is wide, that is cheaper than sorting the votes.
constexpr std::uint64_t kDenseSpan = std::uint64_t{1} << 16;

// The voting query peaks (those whose band has a list), as frames relative
// to the lowest of them, grouped by band.
struct QueryBands {
  std::array<std::size_t, kBandLists + 1> start{};  // band b owns rel[start[b], start[b + 1])
  std::vector<std::uint32_t> rel;
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;

  std::size_t count(std::size_t band) const { return start[band + 1] - start[band]; }
};

QueryBands query_bands(const peaks::Signature& query) {
  QueryBands q;
  bool first = true;
  for (const peaks::Peak& p : query.peaks) {
    if (p.band >= kBandLists) continue;
    ++q.start[p.band + 1];
    q.lo = first ? p.frame : std::min(q.lo, p.frame);
    q.hi = first ? p.frame : std::max(q.hi, p.frame);
    first = false;
  }
  for (std::size_t b = 0; b < kBandLists; ++b) q.start[b + 1] += q.start[b];
  q.rel.resize(q.start[kBandLists]);
  std::array<std::size_t, kBandLists> fill{};
  std::copy(q.start.begin(), q.start.end() - 1, fill.begin());
  for (const peaks::Peak& p : query.peaks) {
    if (p.band < kBandLists) q.rel[fill[p.band]++] = p.frame - q.lo;
  }
  return q;
}

struct RefPeak {
  std::uint32_t frame;
  std::uint32_t band;
};

// The postings that can receive votes (those of bands the query has peaks
// in), regrouped by id so that one id's votes are counted at a time.
struct Groups {
  std::vector<std::uint32_t> ids;  // ascending
  std::vector<std::size_t> start;  // group g owns peaks[start[g], start[g + 1])
  std::vector<RefPeak> peaks;
};

Groups group_by_id(const Index& index, const QueryBands& q) {
  std::size_t total = 0;
  std::uint32_t max_id = 0;
  for (std::size_t b = 0; b < kBandLists; ++b) {
    if (q.count(b) == 0) continue;
    total += index.lists[b].size();
    for (const Posting& p : index.lists[b]) max_id = std::max(max_id, p.id);
  }
  Groups g;
  if (total == 0) return g;

  // Counting sort by id. Ids made by the builder are dense and index the
  // buckets directly; otherwise the buckets are the ranks of the distinct ids,
  // so that bucket storage never outgrows the postings.
  const bool direct = max_id <= total + kDenseSpan;
  std::vector<std::uint32_t> distinct;
  if (!direct) {
    distinct.reserve(total);
    for (std::size_t b = 0; b < kBandLists; ++b) {
      if (q.count(b) == 0) continue;
      for (const Posting& p : index.lists[b]) distinct.push_back(p.id);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  }
  const auto bucket_of = [&](std::uint32_t id) -> std::size_t {
    if (direct) return id;
    return static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), id) - distinct.begin());
  };
  const std::size_t buckets = direct ? std::size_t{max_id} + 1 : distinct.size();

  std::vector<std::size_t> first(buckets + 1, 0);
  for (std::size_t b = 0; b < kBandLists; ++b) {
    if (q.count(b) == 0) continue;
    for (const Posting& p : index.lists[b]) ++first[bucket_of(p.id) + 1];
  }
  for (std::size_t k = 0; k < buckets; ++k) first[k + 1] += first[k];

  g.peaks.resize(total);
  std::vector<std::size_t> fill(first.begin(), first.end() - 1);
  for (std::size_t b = 0; b < kBandLists; ++b) {
    if (q.count(b) == 0) continue;
    for (const Posting& p : index.lists[b]) {
      g.peaks[fill[bucket_of(p.id)]++] = RefPeak{p.frame, static_cast<std::uint32_t>(b)};
    }
  }
  for (std::size_t k = 0; k < buckets; ++k) {
    if (first[k + 1] == first[k]) continue;
    g.ids.push_back(direct ? static_cast<std::uint32_t>(k) : distinct[k]);
    g.start.push_back(first[k]);
  }
  g.start.push_back(total);
  return g;
}

// Counts one id's votes and reduces them to its Match. Offsets are walked in
// ascending order; a later offset becomes best only with a strictly larger
// count. All sums wrap modulo 2^32.
class VoteTable {
 public:
  explicit VoteTable(const QueryBands& q) : q_(q) {}

  Match tally(std::uint32_t id, const RefPeak* begin, const RefPeak* end) {
    std::uint32_t fmin = begin->frame;
    std::uint32_t fmax = begin->frame;
    std::uint64_t votes = 0;
    for (const RefPeak* r = begin; r != end; ++r) {
      fmin = std::min(fmin, r->frame);
      fmax = std::max(fmax, r->frame);
      votes += q_.count(r->band);
    }
    // Offsets lie in [q.lo - fmax, q.hi - fmin].
    const std::uint64_t width = std::uint64_t{q_.hi - q_.lo} + (fmax - fmin) + 1;
    const std::int64_t lowest = std::int64_t{q_.lo} - std::int64_t{fmax};
    if (width <= kDenseSpan || width <= votes) return dense(id, begin, end, fmax, lowest, width);
    return sparse(id, begin, end, votes);
  }

 private:
  // Histogram slot fmax - f + (qf - q.lo) holds offset qf - f.
  Match dense(std::uint32_t id, const RefPeak* begin, const RefPeak* end, std::uint32_t fmax, std::int64_t lowest,
              std::uint64_t width64) {
    const auto width = static_cast<std::size_t>(width64);
    if (hist_.size() < width) hist_.resize(width, 0);
    std::uint32_t* const hist = hist_.data();
    const std::uint32_t* const rel = q_.rel.data();
    for (const RefPeak* r = begin; r != end; ++r) {
      std::uint32_t* const h = hist + (fmax - r->frame);
      const std::size_t stop = q_.start[r->band + 1];
      for (std::size_t k = q_.start[r->band]; k < stop; ++k) ++h[rel[k]];
    }

    std::size_t best = 0;
    std::uint32_t best_count = 0;
    std::uint32_t votes = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint32_t c = hist[i];
      votes += c;
      if (c > best_count) {
        best_count = c;
        best = i;
      }
    }
    std::uint32_t score = hist[best];
    if (best > 0) score += hist[best - 1];
    if (best + 1 < width) score += hist[best + 1];
    std::fill(hist, hist + width, 0u);  // ready for the next id
    return Match{lowest + static_cast<std::int64_t>(best), id, score, votes};
  }

  // Few votes spread over a wide range: sort them instead.
  Match sparse(std::uint32_t id, const RefPeak* begin, const RefPeak* end, std::uint64_t votes) {
    offsets_.clear();
    offsets_.reserve(static_cast<std::size_t>(votes));
    for (const RefPeak* r = begin; r != end; ++r) {
      for (std::size_t k = q_.start[r->band]; k < q_.start[r->band + 1]; ++k) {
        offsets_.push_back(std::int64_t{q_.lo} + std::int64_t{q_.rel[k]} - std::int64_t{r->frame});
      }
    }
    std::sort(offsets_.begin(), offsets_.end());

    runs_.clear();
    for (std::size_t i = 0; i < offsets_.size();) {
      std::size_t j = i + 1;
      while (j < offsets_.size() && offsets_[j] == offsets_[i]) ++j;
      runs_.push_back(Run{offsets_[i], static_cast<std::uint32_t>(j - i)});
      i = j;
    }

    std::size_t best = 0;
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      total += runs_[i].count;
      if (runs_[i].count > runs_[best].count) best = i;
    }
    const std::int64_t at = runs_[best].offset;
    std::uint32_t score = runs_[best].count;
    if (best > 0 && runs_[best - 1].offset == at - 1) score += runs_[best - 1].count;
    if (best + 1 < runs_.size() && runs_[best + 1].offset == at + 1) score += runs_[best + 1].count;
    return Match{at, id, score, total};
  }

  struct Run {
    std::int64_t offset;
    std::uint32_t count;
  };

  const QueryBands& q_;
  std::vector<std::uint32_t> hist_;  // all zero between ids
  std::vector<std::int64_t> offsets_;
  std::vector<Run> runs_;
};

}  // namespace

std::vector<Match> match_signature(const peaks::Signature& query, const Index& index) {
  const QueryBands q = query_bands(query);
  const Groups groups = group_by_id(index, q);

  std::vector<Match> matches;
  matches.reserve(groups.ids.size());
  VoteTable table(q);
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    const RefPeak* const peaks = groups.peaks.data();
    matches.push_back(table.tally(groups.ids[g], peaks + groups.start[g], peaks + groups.start[g + 1]));
  }
  std::sort(matches.begin(), matches.end(),
            [](const Match& a, const Match& b) { return a.score != b.score ? a.score > b.score : a.id < b.id; });
  return matches;
}

}  // namespace vesk::table
