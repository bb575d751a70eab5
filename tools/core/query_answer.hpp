// SPDX-License-Identifier: MIT
// The answer to one query, as `vesk identify` gives it and the bindings
// repeat it: the decision on the query's ranking over a set of references,
// then, when that finds no match, the search at other tempos, speeds and
// pitches, or, when it does, the check that a tempo change did not drift the
// answer's start. With a candidate index the set is the query's best
// candidates only, standing for the whole library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alignment.hpp"
#include "confidence.hpp"
#include "factor_search.hpp"
#include "library_db.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"
#include "sharded_index.hpp"
#include "two_stage.hpp"

namespace vesk::tool {

// The references a query is matched against, by position.
struct ReferenceSet {
  std::vector<Reference> meta;
  std::vector<peaks::Signature> signatures;  // kept only when asked for
  ShardedIndex index{0};
};

// The decision on a query's ranking (confidence.hpp): its top rows, judged
// with the references' signatures (kept in `set`) and the library's size
// (`whole`, else the set's own).
Decision decide(const ReferenceSet& set, const peaks::Signature& query, const std::vector<Row>& rows,
                const DecisionOptions& options = {}, const std::optional<LibraryStats>& whole = std::nullopt);

// The query's candidates from the index as a set of their own, in id order,
// with the whole library's size estimated from theirs.
struct CandidateSet {
  ReferenceSet set;
  std::optional<LibraryStats> whole;
};
Result<CandidateSet> candidate_set(IndexedLibrary& lib, const peaks::Signature& query, std::size_t rescore);

struct AnswerOptions {
  std::size_t top = 3;  // candidates kept
  double threshold = kMatchThreshold;
  bool search = true;  // the factor search and the tempo check
  SearchOptions factors;
};

struct AnswerRow {
  Reference ref;
  Candidate row;
  double confidence;  // this row's own evidence
};

struct QueryAnswer {
  bool match = false;
  std::vector<AnswerRow> top;                 // best confidence first, one per recording
  std::vector<Alignment> alignments;          // of the first candidate, the chosen one first
  std::vector<std::string> also;              // the answer's other copies of one recording
  FactorKind factor_kind = FactorKind::None;  // the change the answer was found at
  double factor = 1.0;
  std::uint32_t factor_tries = 0;  // transformed queries the search matched
  std::vector<Row> ranking;        // the query as it is, over the set, by score
};

// The query's mono signal (factor_search.hpp's mono_of), asked for only when
// the search runs; a failure leaves the plain answer.
using MonoSignal = std::function<Result<std::vector<double>>()>;

// The answer to `query` over `set` (signatures kept).
QueryAnswer answer_query(const ReferenceSet& set, const peaks::Signature& query, const AnswerOptions& options,
                         const std::optional<LibraryStats>& whole, const MonoSignal& mono);

}  // namespace vesk::tool
