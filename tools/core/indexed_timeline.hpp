// SPDX-License-Identifier: MIT
// The monitor's timeline through the candidate index: the slices of a
// recording (timeline.hpp) identified as identify identifies a query, from
// candidates of the index rescored exactly, with every lookup shared between
// the overlapping slices: a combination's postings and a reference's peaks
// are read once while the slices that need them pass. Each slice is judged
// by the library's decision rule on its rows with the whole library's size,
// so a slice gives the sighting the slice-by-slice exhaustive match gives
// whenever the best rows are among the candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "confidence.hpp"
#include "timeline.hpp"
#include "two_stage.hpp"

namespace vesk::tool {

class IndexedSlices {
 public:
  // `lib` must stay open and current while this is used.
  static Result<IndexedSlices> open(IndexedLibrary& lib, const DecisionOptions& options, std::size_t rescored = 16);

  // The sighting of a slice of the recording starting at window `start`
  // (the slice's peaks renumbered from 0), or nothing when no reference is
  // confident. Sighting::ref is a library id.
  Result<std::optional<Sighting>> sight(const peaks::Signature& slice, std::uint32_t start);

  // A sighted reference's description and peaks (id from a sighting).
  const Reference& reference(std::int64_t id) const { return seen_.at(id).meta; }
  const peaks::Signature& signature(std::int64_t id) const { return seen_.at(id).sig; }

 private:
  struct Entry {
    Reference meta;
    peaks::Signature sig;
    IndexBuilder alone;  // the reference on its own, for its exact row
  };
  IndexedSlices(IndexedLibrary& lib, const DecisionOptions& options, std::size_t rescored, LibraryStats whole)
      : lib_(&lib), options_(options), rescored_(rescored), whole_(whole) {}
  Result<bool> read_references(const std::vector<std::int64_t>& ids);

  IndexedLibrary* lib_;
  DecisionOptions options_;
  std::size_t rescored_;
  LibraryStats whole_;
  // Two generations of each cache: what the previous slice used and what
  // this one uses; older entries are dropped as the slices move on.
  std::unordered_map<std::uint32_t, std::uint64_t> counts_, old_counts_;
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> postings_, old_postings_;
  std::unordered_map<std::int64_t, Entry> refs_, old_refs_;
  std::unordered_map<std::int64_t, bool> gone_;   // candidates the library no longer holds
  std::unordered_map<std::int64_t, Entry> seen_;  // references sighted so far
  std::optional<std::int64_t> last_;              // the last slice's sighting
};

// The timeline of `recording` through the index: its slices sighted in order,
// merged and refined as build_timeline does. Segment::ref is a library id.
Result<std::vector<Segment>> indexed_timeline(IndexedSlices& slices, const peaks::Signature& recording);

}  // namespace vesk::tool
