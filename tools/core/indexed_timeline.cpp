// SPDX-License-Identifier: MIT
#include "indexed_timeline.hpp"

#include <algorithm>
#include <utility>

#include "hit_sort.hpp"
#include "peak_combinations.hpp"

namespace vesk::tool {
namespace {

// A combination's partners lie at most this many windows after its anchor,
// so an anchor's combinations are known once the windows that far on are.
constexpr std::uint32_t kCombinationReach = 31;

using Hits = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// `into` = `a` and `b` merged by key, equal keys summed (both sorted by key).
void add_hits(const Hits& a, const Hits& b, Hits& into) {
  into.clear();
  auto x = a.cbegin();
  auto y = b.cbegin();
  while (x != a.cend() && y != b.cend()) {
    if (x->first < y->first) {
      into.push_back(*x++);
    } else if (y->first < x->first) {
      into.push_back(*y++);
    } else {
      into.emplace_back(x->first, x->second + y->second);
      ++x;
      ++y;
    }
  }
  into.insert(into.end(), x, a.cend());
  into.insert(into.end(), y, b.cend());
}

// Takes the hits of `part`, which were added to `hits`, out of it again.
void take_hits(Hits& hits, const Hits& part) {
  auto out = hits.begin();
  auto y = part.cbegin();
  for (auto x = hits.cbegin(); x != hits.cend(); ++x) {
    std::pair<std::uint64_t, std::uint32_t> h = *x;
    if (y != part.cend() && y->first == h.first) h.second -= (y++)->second;
    if (h.second != 0) *out++ = h;
  }
  hits.erase(out, hits.end());
}

}  // namespace

Result<IndexedMonitor> IndexedMonitor::open(IndexedLibrary& lib, const DecisionOptions& options, std::size_t rescored) {
  // The decision weighs a row against the whole library's size, as the
  // library itself counts it (as --exhaustive's slices are weighed).
  Result<std::pair<std::uint64_t, std::uint64_t>> totals = lib.db().totals();
  if (!totals) return totals.error();
  return IndexedMonitor(lib, options, std::max<std::size_t>(rescored, kDecisionRows),
                        LibraryStats{totals.value().first, totals.value().second});
}

Result<bool> IndexedMonitor::add(const std::vector<peaks::Peak>& peaks, std::uint32_t final) {
  for (const peaks::Peak& p : peaks)
    if (p.frame >= rec_.frames && p.frame < final) rec_.peaks.push_back(p);
  rec_.frames = std::max(rec_.frames, final);
  const std::uint32_t known = rec_.frames > kCombinationReach ? rec_.frames - kCombinationReach : 0;
  Result<bool> r = combine(known);
  if (!r) return r;
  return look_up(combined_ - combined_ % kSliceHop);
}

Result<bool> IndexedMonitor::finish() {
  ended_ = true;
  Result<bool> r = combine(rec_.frames);
  if (!r) return r;
  return look_up(rec_.frames);
}

std::uint32_t IndexedMonitor::sightable() const {
  if (ended_) return rec_.frames;
  return std::min(rec_.frames, (first_block_ + static_cast<std::uint32_t>(blocks_.size())) * kSliceHop);
}

// The combinations of the anchors in [combined_, limit): those of the
// recording's peaks from combined_ on, which see every partner they have.
Result<bool> IndexedMonitor::combine(std::uint32_t limit) {
  if (limit <= combined_) return true;
  const std::uint32_t from = combined_;
  for (Combination c : peak_combinations(slice(rec_, from, rec_.frames - from))) {
    c.window += from;
    if (c.window < limit) combos_.push_back(c);
  }
  combined_ = limit;
  return true;
}

// Looks up every block that ends by `block_end` (or holds the last
// anchors, once the recording has ended): each block's combinations
// present in the index, their postings turned into aligned hits.
Result<bool> IndexedMonitor::look_up(std::uint32_t block_end) {
  std::size_t taken = 0;
  while (true) {
    const std::uint32_t b = first_block_ + static_cast<std::uint32_t>(blocks_.size());
    const std::uint32_t lo = b * kSliceHop, hi = lo + kSliceHop;
    if (hi > block_end && !(ended_ && lo < block_end)) break;
    std::size_t end = taken;
    while (end < combos_.size() && combos_[end].window < hi) ++end;
    const std::vector<Combination> in(combos_.begin() + static_cast<std::ptrdiff_t>(taken),
                                      combos_.begin() + static_cast<std::ptrdiff_t>(end));
    taken = end;
    // Music repeats: a combination met before keeps the count read then.
    std::vector<std::uint64_t> counts(in.size(), 0);
    std::vector<Combination> unknown;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < in.size(); ++i) {
      auto it = counts_.find(in[i].hash);
      if (it != counts_.end()) {
        counts[i] = it->second;
      } else {
        unknown.push_back(in[i]);
        at.push_back(i);
      }
    }
    Result<std::vector<std::uint64_t>> looked = lib_->index().posting_counts(unknown);
    if (!looked) return looked.error();
    if (counts_.size() + unknown.size() > kCountsKept) counts_.clear();
    for (std::size_t k = 0; k < unknown.size(); ++k) {
      counts[at[k]] = looked.value()[k];
      counts_[unknown[k].hash] = looked.value()[k];
    }
    std::vector<Combination> probes;
    for (const std::size_t i : CandidateIndex::rarest(counts, kBlockProbes)) probes.push_back(in[i]);
    Result<std::vector<std::vector<std::uint64_t>>> read = lib_->index().postings(probes);
    if (!read) return read.error();
    hits_.clear();
    for (std::size_t i = 0; i < probes.size(); ++i) CandidateIndex::add_hits(read.value()[i], probes[i].window, hits_);
    sort_hits(hits_, sorting_);
    Block block;
    // Kept as long as its slices are: sized once.
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < hits_.size(); ++i) distinct += i == 0 || hits_[i] != hits_[i - 1];
    block.hits.reserve(distinct);
    for (std::size_t i = 0; i < hits_.size();) {
      std::size_t j = i;
      while (j < hits_.size() && hits_[j] == hits_[i]) ++j;
      block.hits.emplace_back(hits_[i], static_cast<std::uint32_t>(j - i));
      i = j;
    }
    blocks_.push_back(std::move(block));
  }
  combos_.erase(combos_.begin(), combos_.begin() + static_cast<std::ptrdiff_t>(taken));
  return true;
}

// The references with at least kRunHits aligned hits (an alignment and its
// two neighbours) in the blocks that meet windows [start, end), most first
// (then id).
std::vector<std::int64_t> IndexedMonitor::runs(std::uint32_t start, std::uint32_t end) {
  const std::uint32_t first = std::max(start / kSliceHop, first_block_);
  const std::uint32_t last =
      std::min((end + kSliceHop - 1) / kSliceHop, first_block_ + static_cast<std::uint32_t>(blocks_.size()));
  // The blocks' hits merged by key, equal keys summed. Consecutive slices
  // share most of their blocks, so the merge slides: the blocks behind the
  // slice leave it and the new ones join it.
  if (first < merged_first_ || last < merged_last_ || first >= merged_last_) {
    merged_.clear();
    merged_first_ = merged_last_ = first;
  }
  for (; merged_first_ < first; ++merged_first_) take_hits(merged_, blocks_[merged_first_ - first_block_].hits);
  for (; merged_last_ < last; ++merged_last_) {
    add_hits(merged_, blocks_[merged_last_ - first_block_].hits, merging_);
    merged_.swap(merging_);
  }
  const auto& keys = merged_;
  // Each alignment counted with its neighbours.
  std::vector<std::pair<std::uint32_t, std::int64_t>> best;  // (hits, id)
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint32_t n = keys[i].second;
    if (i > 0 && keys[i - 1].first + 1 == keys[i].first) n += keys[i - 1].second;
    if (i + 1 < keys.size() && keys[i].first + 1 == keys[i + 1].first) n += keys[i + 1].second;
    if (n < kRunHits) continue;
    const auto id = static_cast<std::int64_t>(keys[i].first >> 32);
    if (!best.empty() && best.back().second == id)
      best.back().first = std::max(best.back().first, n);
    else
      best.emplace_back(n, id);
  }
  std::sort(best.begin(), best.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<std::int64_t> out;
  for (const auto& b : best) out.push_back(b.second);
  return out;
}

Result<bool> IndexedMonitor::read_references(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> wanted;
  for (const std::int64_t id : ids) {
    if (refs_.count(id) != 0 || gone_.count(id) != 0) continue;
    auto old = old_refs_.find(id);
    if (old != old_refs_.end()) {
      refs_.emplace(id, std::move(old->second));
      old_refs_.erase(old);
      continue;
    }
    wanted.push_back(id);
  }
  if (wanted.empty()) return true;
  Result<std::vector<Reference>> held = lib_->db().find(wanted);
  if (!held) return held.error();
  std::vector<std::int64_t> held_ids;
  for (const Reference& r : held.value()) held_ids.push_back(r.id);
  for (const std::int64_t id : wanted)
    if (std::find(held_ids.begin(), held_ids.end(), id) == held_ids.end()) gone_[id] = true;
  std::vector<peaks::Signature> sigs;
  Result<std::vector<bool>> found = lib_->index().stored_peaks(held_ids, sigs);
  if (!found) return found.error();
  for (std::size_t i = 0; i < held_ids.size(); ++i) {
    Entry e;
    e.meta = std::move(held.value()[i]);
    if (found.value()[i]) {
      e.sig = std::move(sigs[i]);
    } else {
      auto entry = lib_->db().load_one(held_ids[i]);
      if (!entry) return entry.error();
      if (!entry.value()) {
        gone_[held_ids[i]] = true;
        continue;
      }
      e.sig = std::move(entry.value()->second);
    }
    refs_.emplace(held_ids[i], std::move(e));
  }
  return true;
}

Result<std::optional<Sighting>> IndexedMonitor::sight(std::uint32_t start) {
  old_refs_.swap(refs_);
  refs_.clear();
  const peaks::Signature q = slice(rec_, start, kSliceWindows);
  const std::vector<std::int64_t> ranked = runs(start, start + q.frames);

  // The best-hit references the library holds, rescored exactly, each on
  // its own: a reference's row depends only on its peaks and the query's.
  std::vector<std::int64_t> chosen;
  for (std::size_t next = 0; chosen.size() < rescored_ && next < ranked.size();) {
    std::vector<std::int64_t> ids;
    for (; ids.size() < rescored_ - chosen.size() && next < ranked.size(); ++next) ids.push_back(ranked[next]);
    Result<bool> r = read_references(ids);
    if (!r) return r.error();
    for (const std::int64_t id : ids)
      if (refs_.count(id) != 0) chosen.push_back(id);
  }
  // A playing goes on: the reference the last sighting named is always
  // rescored, so a slice whose hits missed it still sees its exact row.
  if (last_ && std::find(chosen.begin(), chosen.end(), *last_) == chosen.end()) {
    Result<bool> r = read_references({*last_});
    if (!r) return r.error();
    if (refs_.count(*last_) != 0) chosen.push_back(*last_);
  }
  // Each row read off the reference's votes, which the decision then
  // measures its background on.
  std::vector<Candidate> rows;
  votes_.clear();
  for (const std::int64_t id : chosen) {
    Entry& e = refs_.at(id);
    if (!e.bands) e.bands = band_peaks(e.sig);
    OffsetVotes v = offset_votes(q, *e.bands);
    if (const std::optional<VotedRow> m = voted_row(v)) {
      rows.push_back({static_cast<std::uint64_t>(id), e.meta.group, m->offset, m->score, m->votes});
      votes_.emplace(id, std::move(v));
    }
  }
  // The library's ranking: score descending, then id ascending.
  std::sort(rows.begin(), rows.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.ref < b.ref;
  });
  if (rows.size() > kDecisionRows) rows.resize(kDecisionRows);
  if (rows.empty()) return std::optional<Sighting>();
  const Decision d = decide(
      q, rows, [&](std::uint64_t id) -> const peaks::Signature& { return refs_.at(static_cast<std::int64_t>(id)).sig; },
      [&](std::uint64_t id) { return std::move(votes_.at(static_cast<std::int64_t>(id))); }, whole_, options_);
  if (!d.match) return std::optional<Sighting>();
  const auto id = static_cast<std::int64_t>(d.ranked.front().row.ref);
  last_ = id;
  if (seen_.count(id) == 0) {
    const Entry& e = refs_.at(id);
    Entry copy;
    copy.meta = e.meta;
    copy.sig = e.sig;
    seen_.emplace(id, std::move(copy));
  }
  return std::optional<Sighting>(Sighting{start, d.ranked.front().row.ref, d.offset + start, d.confidence});
}

void IndexedMonitor::forget_before(std::uint32_t window) {
  const std::uint32_t keep = std::min(window, combined_);
  auto& pk = rec_.peaks;
  pk.erase(pk.begin(), std::lower_bound(pk.begin(), pk.end(), peaks::Peak{keep, 0}));
  while (!blocks_.empty() && (first_block_ + 1) * kSliceHop <= window) {
    if (merged_first_ == first_block_ && merged_first_ < merged_last_) {
      take_hits(merged_, blocks_.front().hits);
      ++merged_first_;
    }
    blocks_.pop_front();
    ++first_block_;
  }
}

Result<std::vector<Segment>> indexed_timeline(IndexedMonitor& monitor, const peaks::Signature& recording,
                                              std::vector<Sighting>* sightings) {
  // The recording goes in a stretch at a time, each slice sighted as soon as
  // it can be and what lies behind it forgotten, as a live one does: the
  // hits of a few blocks are held at once, not the whole recording's.
  const std::vector<std::uint32_t> starts = slice_starts(recording.frames, kSliceWindows, kSliceHop);
  std::vector<Sighting> seen;
  std::size_t next = 0;
  const auto sight_ready = [&]() -> Result<bool> {
    for (; next < starts.size(); ++next) {
      const std::uint32_t start = starts[next];
      if (start + std::min(kSliceWindows, recording.frames - start) > monitor.sightable()) break;
      Result<std::optional<Sighting>> s = monitor.sight(start);
      if (!s) return s.error();
      if (s.value()) seen.push_back(*s.value());
    }
    monitor.forget_before(next < starts.size() ? starts[next] : recording.frames);
    return true;
  };
  constexpr std::uint32_t kStretch = 16 * kSliceHop;
  std::vector<peaks::Peak> piece;
  auto from = recording.peaks.cbegin();
  for (std::uint32_t final = 0; final < recording.frames;) {
    final = std::min(recording.frames, final + kStretch);
    const auto to = std::lower_bound(from, recording.peaks.cend(), peaks::Peak{final, 0});
    piece.assign(from, to);
    from = to;
    Result<bool> r = monitor.add(piece, final);
    if (r) r = sight_ready();
    if (!r) return r.error();
  }
  Result<bool> r = monitor.finish();
  if (r) r = sight_ready();
  if (!r) return r.error();
  std::vector<Segment> segments = timeline_segments(seen, recording, [&](std::uint64_t id) -> const peaks::Signature& {
    return monitor.signature(static_cast<std::int64_t>(id));
  });
  if (sightings != nullptr) *sightings = std::move(seen);
  return segments;
}

}  // namespace vesk::tool
