// SPDX-License-Identifier: MIT
// The match decision: is the best-scoring reference the query's source, or
// could chance have given a score that high somewhere in the library?
//
// A wrong reference still collects votes: every query peak votes for every
// reference peak of its band, so each offset gets a count that depends on
// the two band densities, and the best of many offsets stands out a little.
// The rule measures that chance background on the data itself: the winning
// reference's own vote histogram against this query, away from its best
// offset. Its three-offset scores there give a mean and a variance; a
// negative binomial with those moments (a Poisson when they are equal) is the
// chance law of one score. A dense or near-silent reference has a high, wide
// background, so its high score is no evidence. Music that repeats bar by bar
// also aligns the query with the other bars of its own recording; those
// scores are narrow peaks far above their neighbours and are left out (see
// `background`), or the true alignment of a looping track would look like
// chance.
//
// The confidence of an answer is its evidence, in decimal digits:
//   confidence = -log10( min(1, N * P(S >= score)) )
// where N is the number of (reference, offset) pairs compared in the whole
// library (times the number of query variants tried), so 10^-confidence
// bounds the chance that a query from outside the library scores this high
// against any reference. It is 0 for a score chance explains, 3 for one in a
// thousand, and it is comparable across query lengths and library sizes.
// The Python package binds `evidence` and the Java port mirrors it; a shared
// table of cases (tools/core/tests/evidence_cases.tsv) keeps them equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "alignment.hpp"
#include "peaks/peaks.hpp"

namespace vesk::tool {

// confidence >= kMatchThreshold is a match: chance at most 1 in 100 for the
// whole library by the model, which is conservative (Bonferroni over every
// offset). Chosen on the tuning queries of bench/quality (seed 101, README):
// the highest confidence of 700 queries from outside the library was 0.54.
inline constexpr double kMatchThreshold = 2.0;

// Offsets within this many windows of the best one are the answer itself
// (a tempo drift or a window boundary spreads its votes), not background.
inline constexpr std::int64_t kBackgroundExclusion = 3;

// The background is measured within this many windows of the best offset,
// or the query's length if longer.
inline constexpr std::int64_t kBackgroundReach = 100;

// The rows the decision looks at: the best few by score.
inline constexpr std::size_t kDecisionRows = 10;

// The chance law of one three-offset score of a reference.
struct Background {
  double mean = 0.0;
  double variance = 0.0;
  std::uint32_t offsets = 0;  // background offsets it was measured on
};

// log10 P(S >= score) for S negative binomial with `mean` and `variance`
// (Poisson when variance <= mean); 0 when score <= mean.
double log10_tail(std::uint32_t score, double mean, double variance);

// The evidence of a score against its background, for `comparisons`
// (reference, offset) pairs compared in all: -log10 of the family-wise chance,
// at least 0.
double evidence(std::uint32_t score, double mean, double variance, double comparisons);

bool is_match(double confidence, double threshold = kMatchThreshold);

// The background of `votes` around the alignment `best`: the three-offset
// scores at the offsets within kBackgroundReach (or the query's length) of
// it, but further than kBackgroundExclusion, at which the query overlaps at
// least half of the shorter of the two signatures. A score rising more than
// 3.5 robust deviations above the median of its 22 neighbours on each side
// is left out: the deviation is the median rise's distance to the 10th
// percentile rise over 1.2816 (a normal's), and at least the square root of
// the median score (a Poisson's).
Background background(const OffsetVotes& votes, std::int64_t best, std::uint32_t query_frames,
                      std::uint32_t ref_frames);

// Where only rows are known (the bindings' match results), the background
// comes from the row itself: its votes outside the best score spread evenly
// over the other offsets of the overlap, with the variance kRowDispersion
// times the mean (the spread measured on the benchmark's wrong references).
inline constexpr double kRowDispersion = 3.0;
Background row_background(std::uint32_t score, std::uint32_t votes, std::uint32_t query_frames,
                          std::uint32_t ref_frames);

// Library-wide facts the decision needs.
struct LibraryStats {
  std::uint64_t references = 0;
  std::uint64_t windows = 0;  // all references' windows together
};

// (reference, offset) pairs a query of `query_frames` windows is compared on.
double comparisons(const LibraryStats& lib, std::uint32_t query_frames, std::uint32_t tries = 1);

// One row of the ranking, with the key of its recording: references in one
// group are one recording (pass the reference number when there are none).
struct Candidate {
  std::uint64_t ref;
  std::int64_t group;
  std::int64_t offset;
  std::uint32_t score, votes;
};

struct Judged {
  Candidate row;
  Background background;
  double confidence;
};

struct Decision {
  // The candidates, best confidence first; equal confidence keeps the
  // ranking's order. Only the first row of each group is kept.
  std::vector<Judged> ranked;
  bool match = false;
  double confidence = 0.0;  // of the answer, ranked[0]; 0 without rows
  // The answer's chosen alignment (query window minus reference window),
  // and the near-equal ones it was chosen from, the chosen one first.
  std::int64_t offset = 0;
  std::vector<Alignment> alignments;
};

struct DecisionOptions {
  double threshold = kMatchThreshold;
  std::uint32_t tries = 1;  // query variants tried (e.g. tempo factors)
};

// Judges the top rows of a ranking (the library's order) for `query`.
// `signature_of(ref)` gives a candidate reference's signature. A query with
// no peaks, or no rows, is no match.
Decision decide(const peaks::Signature& query, const std::vector<Candidate>& rows,
                const std::function<const peaks::Signature&(std::uint64_t)>& signature_of, const LibraryStats& lib,
                const DecisionOptions& options = {});

// The same, with `votes_of(ref)` giving offset_votes(query, signature_of(ref)),
// for a caller that keeps what the counting needs from one query to the next
// or has counted the votes already; it is asked once for each row judged.
Decision decide(const peaks::Signature& query, const std::vector<Candidate>& rows,
                const std::function<const peaks::Signature&(std::uint64_t)>& signature_of,
                const std::function<OffsetVotes(std::uint64_t)>& votes_of, const LibraryStats& lib,
                const DecisionOptions& options = {});

}  // namespace vesk::tool
