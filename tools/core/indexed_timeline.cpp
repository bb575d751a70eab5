// SPDX-License-Identifier: MIT
#include "indexed_timeline.hpp"

#include <algorithm>
#include <utility>

#include "ffi/index_builder.hpp"
#include "peak_combinations.hpp"

namespace vesk::tool {

Result<IndexedSlices> IndexedSlices::open(IndexedLibrary& lib, const DecisionOptions& options, std::size_t rescored) {
  // The decision weighs a row against the whole library's size, counted
  // exactly here (identify estimates it from its candidates).
  Result<std::pair<std::uint64_t, std::uint64_t>> totals = lib.db().totals();
  if (!totals) return totals.error();
  return IndexedSlices(lib, options, std::max<std::size_t>(rescored, kDecisionRows),
                       LibraryStats{totals.value().first, totals.value().second});
}

Result<bool> IndexedSlices::read_references(const std::vector<std::int64_t>& ids) {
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
    e.alone.index.append(e.sig);
    refs_.emplace(held_ids[i], std::move(e));
  }
  return true;
}

Result<std::optional<Sighting>> IndexedSlices::sight(const peaks::Signature& slice, std::uint32_t start) {
  old_counts_.swap(counts_);
  counts_.clear();
  old_postings_.swap(postings_);
  postings_.clear();
  old_refs_.swap(refs_);
  refs_.clear();

  // Stage one as IndexedLibrary::match takes it, each lookup made once.
  const std::vector<Combination> combos = peak_combinations(slice);
  std::vector<Combination> unknown;
  for (const Combination& c : combos) {
    if (counts_.count(c.hash) != 0) continue;
    auto old = old_counts_.find(c.hash);
    if (old != old_counts_.end()) {
      counts_.emplace(c.hash, old->second);
    } else {
      counts_.emplace(c.hash, 0);
      unknown.push_back(c);
    }
  }
  Result<std::vector<std::uint64_t>> looked = lib_->index().posting_counts(unknown);
  if (!looked) return looked.error();
  for (std::size_t i = 0; i < unknown.size(); ++i) counts_[unknown[i].hash] = looked.value()[i];
  std::vector<std::uint64_t> counts;
  for (const Combination& c : combos) counts.push_back(counts_[c.hash]);
  const std::vector<std::size_t> probes = CandidateIndex::rarest(counts, CandidateIndex::kProbes);
  unknown.clear();
  for (const std::size_t i : probes) {
    const std::uint32_t h = combos[i].hash;
    if (postings_.count(h) != 0) continue;
    auto old = old_postings_.find(h);
    if (old != old_postings_.end()) {
      postings_.emplace(h, std::move(old->second));
      old_postings_.erase(old);
    } else {
      postings_.emplace(h, std::vector<std::uint64_t>());
      unknown.push_back(combos[i]);
    }
  }
  Result<std::vector<std::vector<std::uint64_t>>> read = lib_->index().postings(unknown);
  if (!read) return read.error();
  for (std::size_t i = 0; i < unknown.size(); ++i) postings_[unknown[i].hash] = std::move(read.value()[i]);
  std::vector<std::uint64_t> hits;
  for (const std::size_t i : probes) CandidateIndex::add_hits(postings_[combos[i].hash], combos[i].window, hits);
  const std::vector<CandidateHit> ranked = CandidateIndex::rank(hits);

  // The best-hit references the library holds, rescored exactly, each on
  // its own: a reference's row depends only on its peaks and the query's.
  std::vector<std::int64_t> chosen;
  for (std::size_t next = 0; chosen.size() < rescored_ && next < ranked.size();) {
    std::vector<std::int64_t> ids;
    for (; ids.size() < rescored_ - chosen.size() && next < ranked.size(); ++next) ids.push_back(ranked[next].id);
    Result<bool> r = read_references(ids);
    if (!r) return r.error();
    for (const std::int64_t id : ids)
      if (refs_.count(id) != 0) chosen.push_back(id);
  }
  // A playing goes on: the reference the previous slice sighted is always
  // rescored, so a slice whose rarest combinations missed it still sees its
  // exact row.
  if (last_ && std::find(chosen.begin(), chosen.end(), *last_) == chosen.end()) {
    Result<bool> r = read_references({*last_});
    if (!r) return r.error();
    if (refs_.count(*last_) != 0) chosen.push_back(*last_);
  }
  std::vector<Candidate> rows;
  for (const std::int64_t id : chosen) {
    const Entry& e = refs_.at(id);
    for (const table::Match& m : ffi::index_match(e.alone, slice))
      rows.push_back({static_cast<std::uint64_t>(id), e.meta.group, m.offset, m.score, m.votes});
  }
  // The library's ranking: score descending, then id ascending.
  std::sort(rows.begin(), rows.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.ref < b.ref;
  });
  if (rows.size() > kDecisionRows) rows.resize(kDecisionRows);
  if (rows.empty()) return std::optional<Sighting>();
  const Decision d = decide(
      slice, rows,
      [&](std::uint64_t id) -> const peaks::Signature& { return refs_.at(static_cast<std::int64_t>(id)).sig; }, whole_,
      options_);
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

Result<std::vector<Segment>> indexed_timeline(IndexedSlices& slices, const peaks::Signature& recording) {
  std::vector<Sighting> seen;
  for (const std::uint32_t start : slice_starts(recording.frames, kSliceWindows, kSliceHop)) {
    Result<std::optional<Sighting>> s = slices.sight(slice(recording, start, kSliceWindows), start);
    if (!s) return s.error();
    if (s.value()) seen.push_back(*s.value());
  }
  std::vector<Segment> segments = merge_sightings(seen, kSliceWindows);
  refine_boundaries(segments, recording, kSliceWindows, [&](std::uint64_t id) -> const peaks::Signature& {
    return slices.signature(static_cast<std::int64_t>(id));
  });
  return segments;
}

}  // namespace vesk::tool
