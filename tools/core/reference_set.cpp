// SPDX-License-Identifier: MIT
#include "reference_set.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "table/reference_match.hpp"

namespace vesk::tool {

namespace {

// The rows of a set matched one by one, ranked as one index of them all
// ranks them.
std::vector<Row> rows_one_by_one(const ReferenceSet& set, const peaks::Signature& query,
                                 table::ReferenceMatcher& matcher) {
  std::vector<Row> rows;
  matcher.set_query(query);
  // A row's ref is the position r in the set, the number signature_of and group_of look up; a
  // reference that does not match gives no row.
  for (std::size_t r = 0; r < set.signatures.size(); ++r)
    if (const std::optional<table::Match> m = matcher.match(set.signatures[r], 0))
      rows.push_back({r, m->offset, m->score, m->votes});
  rank_rows(rows);
  return rows;
}

}  // namespace

// The callbacks read `set` when called, so they see references appended later, while the totals in
// whole are fixed here. votes is assigned only for a set matched one by one.
QueryReferences query_references(const ReferenceSet& set, const std::optional<LibraryStats>& whole) {
  QueryReferences qr;
  if (set.indexed) {
    qr.match = [&set](const peaks::Signature& q) { return set.index.match(q); };
  } else {
    // Shared, as a function must be copyable: its storage is kept from one
    // match to the next.
    auto matcher = std::make_shared<table::ReferenceMatcher>();
    // Copies of this function share one matcher, and each call replaces its query, so calls must
    // not overlap.
    qr.match = [&set, matcher](const peaks::Signature& q) { return rows_one_by_one(set, q, *matcher); };
    qr.votes = [&set](const peaks::Signature& q) {
      std::vector<OffsetVotes> votes;
      votes.reserve(set.signatures.size());
      for (const peaks::Signature& s : set.signatures) votes.push_back(offset_votes(q, s));
      return votes;
    };
  }
  qr.count = [&set] { return set.signatures.size(); };
  qr.signature_of = [&set](std::uint64_t r) -> const peaks::Signature& { return set.signatures[r]; };
  qr.group_of = [&set](std::uint64_t r) { return set.meta[r].group; };
  qr.whole.references = set.signatures.size();
  for (const auto& s : set.signatures) qr.whole.windows += s.frames;
  // Replaces both totals: 20 candidates standing for 10,000 references count as 10,000.
  if (whole) qr.whole = *whole;
  return qr;
}

Decision decide(const ReferenceSet& set, const peaks::Signature& query, const std::vector<Row>& rows,
                const DecisionOptions& options, const std::optional<LibraryStats>& whole) {
  return judge_rows(query, rows, query_references(set, whole), options.threshold, options.tries);
}

Result<CandidateSet> candidate_set(IndexedLibrary& lib, const peaks::Signature& query, std::size_t rescore) {
  auto chosen = lib.candidates(query, rescore);
  if (!chosen) return chosen.error();
  Result<std::uint64_t> windows = lib.windows();
  if (!windows) return windows.error();
  return candidate_set_of(std::move(chosen).value(), LibraryStats{lib.size(), windows.value()});
}

CandidateSet candidate_set_of(std::vector<std::pair<Reference, peaks::Signature>> chosen, const LibraryStats& whole) {
  CandidateSet out;
  out.set.index = ShardedIndex(1);
  // Sends matching to the signatures themselves, since nothing is filed in the index here.
  out.set.indexed = false;
  for (auto& [meta, sig] : chosen) {
    out.set.meta.push_back(std::move(meta));
    out.set.signatures.push_back(std::move(sig));
  }
  out.whole = whole;
  return out;
}

// The returned function refers to `lib`, which must outlive it; `count` is copied.
ChooseCandidates index_candidates(IndexedLibrary& lib, std::size_t count) {
  return [&lib, count](const peaks::Signature& sig) { return lib.candidates(sig, count); };
}

QueryReferences widened_references(CandidateSet& found, const ChooseCandidates& choose) {
  QueryReferences qr = query_references(found.set, found.whole);
  ReferenceSet& set = found.set;
  // Appends to the set the other callbacks read, so the next match covers the new references
  // without rebuilding qr.
  qr.widen = [&set, &choose](const peaks::Signature& sig) -> Result<bool> {
    auto chosen = choose(sig);
    if (!chosen) return chosen.error();
    for (auto& [meta, ref] : chosen.value()) {
      const std::int64_t id = meta.id;
      // Compared by id with the set as it grows, so a candidate repeated in `chosen` also joins
      // once. With ids 4 and 9 held and 9 and 12 chosen, only 12 is added, at position 2.
      const bool held = std::any_of(set.meta.begin(), set.meta.end(), [id](const Reference& m) { return m.id == id; });
      if (held) continue;
      set.meta.push_back(std::move(meta));
      // Filed before the next line moves the signature away.
      if (set.indexed) set.index.add(ref);
      set.signatures.push_back(std::move(ref));
    }
    return true;
  };
  return qr;
}

ListedAnswer list_answer(const ReferenceSet& set, const Decision& d, std::size_t top) {
  ListedAnswer a;
  for (std::size_t i = 0; i < d.ranked.size() && i < top; ++i)
    a.top.push_back({set.meta[d.ranked[i].row.ref], d.ranked[i].row, d.ranked[i].confidence});
  // Only the first row takes the decision's offset; the others keep the one they were ranked with.
  if (!a.top.empty()) a.top.front().row.offset = d.offset;
  a.alignments = d.alignments;
  // Without a first row there is no group to look up, so `also` stays empty, as it does when `top`
  // is 0.
  if (a.top.empty()) return a;
  const Reference& answer = a.top.front().ref;
  // Goes over the whole set, not just the listed rows, so a copy that was cut off by `top` or
  // never ranked is still named.
  for (const auto& m : set.meta)
    if (m.group == answer.group && m.id != answer.id) a.also.push_back(m.name);
  return a;
}

}  // namespace vesk::tool
