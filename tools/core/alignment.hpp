// SPDX-License-Identifier: MIT
// Where in a reference a query lies: the reference's votes per offset against
// the query, and the choice among alignments that explain it almost equally
// (repeating music has several).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "peaks/peaks.hpp"

namespace vesk::tool {

// Votes per offset of a query against one reference, exactly as the
// library's voting counts them: counts[i] is the count at offset first + i
// (query window minus reference window), over every offset at which the two
// overlap.
struct OffsetVotes {
  std::int64_t first = 0;
  std::vector<std::uint32_t> counts;

  std::int64_t last() const { return first + static_cast<std::int64_t>(counts.size()) - 1; }
  std::uint32_t at(std::int64_t offset) const;
  // Counts at offset - 1, offset and offset + 1: the library's score.
  std::uint32_t score(std::int64_t offset) const;
};
OffsetVotes offset_votes(const peaks::Signature& query, const peaks::Signature& ref);

// A reference's peaks as the vote counting reads them: grouped by band, as
// distances below its last window. Made once, it serves every query the
// reference is counted against.
struct BandPeaks {
  std::uint32_t frames = 0;        // the windows its peaks lie in
  std::vector<std::size_t> start;  // band b holds below[start[b], start[b + 1])
  std::vector<std::uint32_t> below;
};
BandPeaks band_peaks(const peaks::Signature& ref);
OffsetVotes offset_votes(const peaks::Signature& query, const BandPeaks& ref);

// The reference's row in the library's match, read off its votes: the
// most-voted offset (the lowest of equals), its score and all its votes
// (mod 2^32); none when it has no vote. A caller that counts the votes
// anyway (the monitor's decision) so matches each reference once.
struct VotedRow {
  std::int64_t offset;
  std::uint32_t score;
  std::uint32_t votes;
};
std::optional<VotedRow> voted_row(const OffsetVotes& votes);

// Query windows that lie inside the reference at `offset`.
std::uint32_t overlap(std::int64_t offset, std::uint32_t query_frames, std::uint32_t ref_frames);

// An alignment of a reference against a query: the library's score there and
// a finer test of where the query's peaks fall. `exact` counts the query
// peaks that meet a reference peak of their band at exactly this alignment;
// `spread` the query seconds (22 windows) holding at least half as many of
// them as the mean second: the right alignment explains the whole query, a
// near-repeat only the part that repeats.
struct Alignment {
  std::int64_t offset;
  std::uint32_t score;
  std::uint32_t exact;
  std::uint32_t spread;
  double confidence = 0.0;  // filled in by the decision
};

// An alignment scoring at least this share of the best one is near-equal.
inline constexpr double kNearEqual = 0.8;

// The alignments whose score is a local maximum of at least kNearEqual of
// `best`'s (and `best` itself), at least three windows apart, chosen one
// first: the widest spread, then the most exact peaks, then the score, then
// the library's own choice. An alignment that puts the query's start before
// the reference's start (offset > 0) is chosen only when none of the others
// is near-equal, since its first windows then meet no reference audio.
std::vector<Alignment> near_alignments(const peaks::Signature& query, const peaks::Signature& ref,
                                       const OffsetVotes& votes, std::int64_t best);

}  // namespace vesk::tool
