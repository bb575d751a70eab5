// SPDX-License-Identifier: MIT
#include "table/match.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>

#include "table/tally.hpp"

namespace vesk::table {
namespace detail {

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

Match Tally::finish_dense(std::uint32_t id) {
  const auto width = static_cast<std::size_t>(width_);
  std::uint32_t* const hist = hist_.data();
  // The largest count first, then its first slot: two passes that need no
  // branch on every slot.
  std::uint32_t top = 0;
  for (std::size_t i = 0; i < width; ++i) top = std::max(top, hist[i]);
  assert(top >= 1 && "id in map has at least one vote");
  const std::size_t best = static_cast<std::size_t>(std::find(hist, hist + width, top) - hist);
  std::uint32_t score = hist[best];
  if (best > 0) score += hist[best - 1];
  if (best + 1 < width) score += hist[best + 1];
  std::fill(hist, hist + width, 0u);  // ready for the next reference
  return Match{lowest_ + static_cast<std::int64_t>(best), id, score, votes_};
}

// Few votes spread over a wide range: sort them instead.
Match Tally::finish_sparse(std::uint32_t id) {
  assert(!offsets_.empty() && "id in map has at least one vote");
  std::sort(offsets_.begin(), offsets_.end());
  runs_.clear();
  for (std::size_t i = 0; i < offsets_.size();) {
    std::size_t j = i + 1;
    while (j < offsets_.size() && offsets_[j] == offsets_[i]) ++j;
    runs_.push_back(Run{offsets_[i], static_cast<std::uint32_t>(j - i)});
    i = j;
  }

  std::size_t best = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (runs_[i].count > runs_[best].count) best = i;
  }
  const std::int64_t at = runs_[best].offset;
  std::uint32_t score = runs_[best].count;
  if (best > 0 && runs_[best - 1].offset == at - 1) score += runs_[best - 1].count;
  if (best + 1 < runs_.size() && runs_[best + 1].offset == at + 1) score += runs_[best + 1].count;
  return Match{at, id, score, votes_};
}

void rank(std::vector<Match>& matches) {
  std::sort(matches.begin(), matches.end(),
            [](const Match& a, const Match& b) { return a.score != b.score ? a.score > b.score : a.id < b.id; });
}

}  // namespace detail

namespace {

// The postings that can receive votes (those of bands the query has peaks
// in), regrouped by id so that one id's votes are counted at a time. Within a
// group the postings stay in band order, so each band's frames are one run.
struct Groups {
  std::vector<std::uint32_t> ids;  // ascending
  std::vector<std::size_t> start;  // group g owns frames[start[g], start[g + 1])
  std::vector<std::uint32_t> frames;
  std::vector<std::uint16_t> bands;  // the band of each frame, below kBandLists
};

static_assert(kBandLists - 1 <= UINT16_MAX, "a band number must fit the group's band field");

Groups group_by_id(const Index& index, const detail::QueryBands& q) {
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
  constexpr std::size_t kDirectSlack = std::size_t{1} << 16;
  const bool direct = max_id <= total + kDirectSlack;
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

  g.frames.resize(total);
  g.bands.resize(total);
  std::vector<std::size_t> fill(first.begin(), first.end() - 1);
  for (std::size_t b = 0; b < kBandLists; ++b) {
    if (q.count(b) == 0) continue;
    for (const Posting& p : index.lists[b]) {
      const std::size_t at = fill[bucket_of(p.id)]++;
      g.frames[at] = p.frame;
      g.bands[at] = static_cast<std::uint16_t>(b);
    }
  }
  for (std::size_t k = 0; k < buckets; ++k) {
    if (first[k + 1] == first[k]) continue;
    g.ids.push_back(direct ? static_cast<std::uint32_t>(k) : distinct[k]);
    g.start.push_back(first[k]);
  }
  g.start.push_back(total);
  assert(std::is_sorted(g.ids.begin(), g.ids.end()));
  return g;
}

}  // namespace

std::vector<Match> match_signature(const peaks::Signature& query, const Index& index) {
  const detail::QueryBands q = detail::query_bands(query);
  Groups groups = group_by_id(index, q);

  std::vector<Match> matches;
  matches.reserve(groups.ids.size());
  detail::Tally tally(q);
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    const std::size_t begin = groups.start[g];
    const std::size_t end = groups.start[g + 1];
    const auto [fmin, fmax] = std::minmax_element(groups.frames.begin() + static_cast<std::ptrdiff_t>(begin),
                                                  groups.frames.begin() + static_cast<std::ptrdiff_t>(end));
    detail::VoteCount votes;
    for (std::size_t i = begin; i < end; ++i) votes.add(q.count(groups.bands[i]), 1);
    const std::uint32_t lowest = *fmin;
    const std::uint32_t highest = *fmax;
    tally.begin(lowest, highest, votes);
    for (std::size_t i = begin; i < end; ++i) groups.frames[i] = highest - groups.frames[i];
    for (std::size_t i = begin; i < end;) {
      std::size_t j = i + 1;
      while (j < end && groups.bands[j] == groups.bands[i]) ++j;
      tally.vote(groups.bands[i], groups.frames.data() + i, j - i);
      i = j;
    }
    matches.push_back(tally.finish(groups.ids[g]));
  }
  detail::rank(matches);
  return matches;
}

}  // namespace vesk::table
