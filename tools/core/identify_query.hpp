// SPDX-License-Identifier: MIT
// One query's answer, as every front end gives it: the plain ranking judged
// by the decision rule, then (when it finds no match) the tempo, speed and
// pitch search, or (when it does) the tempo factors on the answer's own
// reference, since a tempo change drifts the start. The tool, the service,
// the bindings and the benchmarks all answer through this, so they cannot
// drift apart.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "alignment.hpp"
#include "confidence.hpp"
#include "factor_search.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"
#include "sharded_index.hpp"

namespace vesk::tool {

// The references a query is matched against: the whole library, or the
// candidates the index chose for it (each row is then the one the whole
// library would give that reference).
struct QueryReferences {
  // The plain rows of a signature (ShardedIndex::match, or the same rows
  // made otherwise), numbered as the references.
  MatchAll match;
  // How many references there are now: a set that widens grows.
  std::function<std::size_t()> count;
  // For a set matched reference by reference (a candidate set): each
  // reference's votes per offset against a signature, by reference number.
  // The plain rows are read off them, and the decision takes them rather
  // than counting its rows' votes again. Null: `match` gives the rows.
  std::function<std::vector<OffsetVotes>(const peaks::Signature&)> votes;
  SignatureOf signature_of;  // by reference number
  // The recording group of a reference number; null: each reference is its
  // own recording.
  std::function<std::int64_t(std::uint64_t)> group_of;
  LibraryStats whole;  // the library the rows stand for
  // For candidates: adds the index's candidates of another signature (a
  // transformed query the search matches library-wide), so that the set
  // stands for the library for it too. Null: the set is the whole library.
  Widen widen;
};

struct QueryOptions {
  double threshold = kMatchThreshold;
  bool search = true;  // the tempo, speed and pitch search
  SearchOptions range;
};

// The query's mono signal at 44100 Hz (mono_of of its samples), decoded only
// when the search needs it.
using MonoSignal = std::function<Result<std::vector<double>>()>;

struct QueryAnswer {
  std::vector<Row> rows;  // the plain ranking
  Decision decision;      // the one that stands (the plain one unless a factor was accepted)
  FactorKind kind = FactorKind::None;
  double factor = 1.0;
  std::uint32_t tries = 0;  // transformed queries the search matched
};

// The decision on `rows` of `query`, `tries` transformed queries having been
// matched to find them.
Decision judge_rows(const peaks::Signature& query, const std::vector<Row>& rows, const QueryReferences& refs,
                    double threshold, std::uint32_t tries = 1);

// Answers `query`. A mono signal that cannot be had leaves the plain answer.
QueryAnswer identify_query(const peaks::Signature& query, const MonoSignal& mono, const QueryReferences& refs,
                           const QueryOptions& options = {});

}  // namespace vesk::tool
