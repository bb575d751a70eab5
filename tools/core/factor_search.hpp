// SPDX-License-Identifier: MIT
// Finding a query whose tempo, speed or pitch was changed: the query is
// transformed back by a range of factors and each transformed signature is
// matched with the library's own voting.
//
// The three kinds, for a query that runs `factor` times as fast (or as high)
// as its reference:
// - tempo: the peak times are rescaled, frame f becoming round(f * factor);
//   the bands stay.
// - speed (tempo and pitch together, as a turntable or a radio does): the
//   query's audio is resampled to be `factor` times as long, which puts its
//   frequencies back in their bands and its peaks back at their times.
// - pitch: the audio resampled as for speed, then the peak times rescaled
//   back by 1 / factor, since only the pitch had moved.
//
// Matching every transformed query against the whole library would cost as
// many full matches as there are factors, so the search runs in two stages:
// a coarse grid of factors whose transformed queries are cut to a short
// middle excerpt (its peaks drift less under a factor error, and it costs
// that much less to match) is matched against the whole library, and the
// best references of each give a shortlist; then the fine factors are
// matched in full against the shortlist only. A
// reference's row depends only on its own peaks and the query's, so a row
// found against the shortlist is exactly the row the whole library would
// give that reference for that transformed query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "alignment.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"
#include "sharded_index.hpp"

namespace vesk::tool {

enum class FactorKind { None, Tempo, Speed, Pitch };

// "none", "tempo", "speed", "pitch".
const char* kind_name(FactorKind kind);

struct SearchOptions {
  double lo = 0.90, hi = 1.10;  // factors searched; 1 itself is the plain match
  double fine_step = 0.01;      // fine grid, matched against the shortlist
  double refine_step = 0.005;   // one more factor each side of the best fine one
  // The coarse grid of the whole-library stage. Speed and pitch share one
  // coarse query per factor (see coarse_time_factor in the .cpp).
  double coarse_tempo_step = 0.07;
  double coarse_shift_step = 0.02;
  std::uint32_t excerpt_windows = 56;  // middle of the query matched coarsely
  std::size_t shortlist_per_try = 4;   // best references taken from each coarse match
  std::size_t shortlist_max = 32;      // references matched at the fine factors
};

// Parses "LO:HI" (0.5 <= LO <= 1 <= HI <= 2, LO < HI) into the range of
// `options`.
Result<SearchOptions> parse_range(const std::string& text, SearchOptions options = {});

// The query transformed back by `factor` of `kind`. `mono` is the query's
// mono signal at 44100 Hz (the values peaks::signature mixes a clip to),
// needed for speed and pitch; `plain` is its signature, used for tempo.
Result<peaks::Signature> transformed(FactorKind kind, double factor, const std::vector<double>& mono,
                                     const peaks::Signature& plain);

// Frames rescaled: each peak's frame becomes round(frame * scale) (halves away
// from zero), the window count round(frames * scale), or one past the last
// peak when that rounds onto it; peaks that land on the same cell are kept
// once.
peaks::Signature rescale_times(const peaks::Signature& sig, double scale);

// The windows [first, first + count) of `sig`, renumbered from 0.
peaks::Signature excerpt(const peaks::Signature& sig, std::uint32_t first, std::uint32_t count);

// The mono signal of interleaved samples, as peaks::signature mixes them.
std::vector<double> mono_of(const std::vector<std::int32_t>& samples, std::uint16_t channels);

struct FactorFound {
  FactorKind kind = FactorKind::None;
  double factor = 1.0;
  peaks::Signature query;  // the transformed query the rows belong to
  std::vector<Row> rows;   // its ranking over the shortlist
};

struct SearchResult {
  // The best transformed query of each kind that found anything (by the
  // score of its first row), best first.
  std::vector<FactorFound> found;
  // Transformed queries whose rows were computed, coarse and fine: the
  // number of chances a wrong reference had to score high.
  std::uint32_t tries = 0;
  std::uint32_t shortlisted = 0;  // references in the shortlist
};

// The decision rule's verdict on a transformed query's rows, told how many
// transformed queries the search tried.
using Accept = std::function<bool(const FactorFound&, std::uint32_t tries)>;

// The first of `result.found` that `accept` takes, or null.
const FactorFound* first_accepted(const SearchResult& result, const Accept& accept);

// The whole library's ranking of a signature (ShardedIndex::match, or any
// matcher giving the same rows).
using MatchAll = std::function<std::vector<Row>(const peaks::Signature&)>;
// A stored reference's signature by global reference number.
using SignatureOf = std::function<const peaks::Signature&(std::uint64_t)>;
// Makes the references match_all looks at stand for the library for this
// signature too (the candidate index's candidates of it join them); earlier
// reference numbers and signatures stay valid.
using Widen = std::function<Result<bool>(const peaks::Signature&)>;

// Runs the search for a query of mono signal `mono` and signature `plain`.
// `plain_rows` is the library's ranking of `plain` (already at hand to the
// caller); its best references join every shortlist. `widen`, when given,
// is called with each transformed query before its library-wide match.
Result<SearchResult> search(const std::vector<double>& mono, const peaks::Signature& plain,
                            const std::vector<Row>& plain_rows, const MatchAll& match_all,
                            const SignatureOf& signature_of, const SearchOptions& options = {},
                            const Widen& widen = nullptr);

// The tempo factors alone against reference `ref` alone: a query that the
// plain match already answers may still be a tempo change, which drifts its
// best offset away from its start. Costs no resampling and no library-wide
// match.
Result<SearchResult> search_tempo(const peaks::Signature& plain, std::uint64_t ref, const SignatureOf& signature_of,
                                  const SearchOptions& options = {});

// A transformed query replaces an answer the plain match already gives only
// when its first row scores this many times the plain one: a factor near 1
// can gain a vote or two from rounding alone.
inline constexpr double kReplaceGain = 1.1;

// Windows beyond the tempo drift that a rescaled row may lie from the plain
// one: the score's neighbours and the rounding of rescaled frames.
inline constexpr double kTempoDriftSlack = 3.0;

// Whether `found` replaces the plain ranking's answer `plain_rows`: it scores
// clearly higher and, for a tempo change of the same reference, lies within
// the drift that change explains of the plain row or of one of `near`, the
// near-equal alignments the plain answer was chosen from (in repeating music
// the plain row may be another pass of the passage the change belongs to).
bool improves(const FactorFound& found, const std::vector<Row>& plain_rows, const std::vector<Alignment>& near = {});

}  // namespace vesk::tool
