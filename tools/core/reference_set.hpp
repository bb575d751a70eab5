// SPDX-License-Identifier: MIT
// The references a query is matched against, held in memory: the whole
// library, or the candidates the index chose for one query; and the answer's
// candidates as the front ends list them. identify_query.hpp answers over
// such a set; the tool and the bindings share this so that they list the
// same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alignment.hpp"
#include "confidence.hpp"
#include "identify_query.hpp"
#include "library_db.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"
#include "sharded_index.hpp"
#include "two_stage.hpp"

namespace vesk::tool {

// References by position.
struct ReferenceSet {
  std::vector<Reference> meta;
  // Kept only when asked for. A deque: a set that grows during a query
  // leaves the signatures already handed out where they are.
  std::deque<peaks::Signature> signatures;
  ShardedIndex index{0};
  // Whether `index` files the signatures. A candidate set's few references
  // are matched one by one instead: filing them would cost as much as
  // matching them, for one query.
  bool indexed = true;
};

// The set as identify_query takes it (signatures kept), standing for the
// library `whole` (else for itself). It refers to `set`, which must outlive it.
QueryReferences query_references(const ReferenceSet& set, const std::optional<LibraryStats>& whole = std::nullopt);

// The decision on a query's ranking over the set (judge_rows).
Decision decide(const ReferenceSet& set, const peaks::Signature& query, const std::vector<Row>& rows,
                const DecisionOptions& options = {}, const std::optional<LibraryStats>& whole = std::nullopt);

// The query's candidates from the index as a set of their own, in id order,
// matched one by one (its rows are the exhaustive rows of those
// references, and the decision reads the votes its rows counted), with the whole
// library's size and windows (also when there are none: the search may
// find some for its transformed queries).
struct CandidateSet {
  ReferenceSet set;
  std::optional<LibraryStats> whole;
};
Result<CandidateSet> candidate_set(IndexedLibrary& lib, const peaks::Signature& query, std::size_t rescore);
// The same set of candidates chosen elsewhere (in id order) for the library
// `whole`: a sharded library's candidates, gathered from its shards, stand
// for it exactly as one index's do.
CandidateSet candidate_set_of(std::vector<std::pair<Reference, peaks::Signature>> chosen, const LibraryStats& whole);

// The candidates of a signature, as IndexedLibrary::candidates gives them
// (a sharded library's are gathered from its shards).
using ChooseCandidates =
    std::function<Result<std::vector<std::pair<Reference, peaks::Signature>>>(const peaks::Signature&)>;
ChooseCandidates index_candidates(IndexedLibrary& lib, std::size_t count);

// query_references of a candidate set that the search widens: the
// candidates `choose` gives for each of its transformed queries join `found`
// (those it lacks, after the references it has, so that the plain rows keep
// their numbers). Both `found` and `choose` must outlive it.
QueryReferences widened_references(CandidateSet& found, const ChooseCandidates& choose);

// The candidates of a decision as listed: in the decision's order, each with
// its own confidence (the evidence that it is not chance), at most `top`,
// the first at the chosen alignment; and the answer's other references of
// the same recording (the set's).
struct AnswerRow {
  Reference ref;  // a copy: a candidate set lasts one query
  Candidate row;
  double confidence;
};
struct ListedAnswer {
  std::vector<AnswerRow> top;         // best confidence first, one per recording
  std::vector<Alignment> alignments;  // of the first candidate, the chosen one first
  std::vector<std::string> also;
};
ListedAnswer list_answer(const ReferenceSet& set, const Decision& d, std::size_t top);

}  // namespace vesk::tool
