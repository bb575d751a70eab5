// SPDX-License-Identifier: MIT
// The monitor's timeline through the candidate index, in one pass over the
// recording: its peak combinations look the index up once, a block of
// kSliceHop windows at a time (every combination the index holds), and the
// hits they give are kept as (reference, alignment) counts per block. A
// slice's candidates are the references whose hits run at one alignment
// (give or take a window) through the slice's blocks; only those, and the
// reference the previous slice sighted, are rescored exactly with the
// library's own match, and the slice is judged by the library's decision
// rule on those rows with the whole library's size. A slice thus gives the
// sighting the slice-by-slice exhaustive match gives whenever its best rows
// are among the candidates; a slice without a run of hits is not rescored.
//
// The recording can arrive as it plays (monitor --follow): peaks are added
// as they become final, and a slice is sighted once its blocks are looked up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "confidence.hpp"
#include "timeline.hpp"
#include "two_stage.hpp"

namespace vesk::tool {

class IndexedMonitor {
 public:
  // `lib` must stay open and current while this is used.
  static Result<IndexedMonitor> open(IndexedLibrary& lib, const DecisionOptions& options, std::size_t rescored = 16);

  // Appends the recording's peaks of the windows before `final` not added
  // yet (ascending; every window before `final` is final), and looks up the
  // blocks whose combinations are now known. finish() says the recording
  // ended at `final`: its last combinations and block are looked up.
  Result<bool> add(const std::vector<peaks::Peak>& peaks, std::uint32_t final);
  Result<bool> finish();

  // Slices ending by this window can be sighted: their peaks are final and
  // the blocks they meet looked up (about 1.5 s behind the final windows
  // while the recording plays), so a slice's sighting does not depend on
  // how the recording arrived.
  std::uint32_t sightable() const;

  // The sighting of the slice of kSliceWindows windows from `start` (fewer at
  // the recording's end), or nothing when no reference is confident.
  // Sighting::ref is a library id. Slices come in ascending order, each
  // ending by sightable().
  Result<std::optional<Sighting>> sight(std::uint32_t start);

  // Drops the peaks and hits of the windows before `window`, which no later
  // slice will need (keeps a live monitor's memory flat).
  void forget_before(std::uint32_t window);

  std::uint32_t final_windows() const { return rec_.frames; }
  // The recording's peaks kept (all of them unless forget_before was used).
  const peaks::Signature& recording() const { return rec_; }

  // A sighted reference's description and peaks (id from a sighting).
  const Reference& reference(std::int64_t id) const { return seen_.at(id).meta; }
  const peaks::Signature& signature(std::int64_t id) const { return seen_.at(id).sig; }

  // Combinations looked up per block: every one the index holds, as
  // identify's query does (a block has about 130).
  static constexpr std::size_t kBlockProbes = 32;
  // Aligned hits a reference needs within a slice to be rescored for it.
  static constexpr std::uint32_t kRunHits = 2;

 private:
  struct Entry {
    Reference meta;
    peaks::Signature sig;
    std::optional<BandPeaks> bands;  // for its votes, made when first rescored
  };
  // One block's hits: (reference id << 32 | alignment + 2^31) and how many,
  // sorted by key.
  struct Block {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> hits;
  };
  IndexedMonitor(IndexedLibrary& lib, const DecisionOptions& options, std::size_t rescored, LibraryStats whole)
      : lib_(&lib), options_(options), rescored_(rescored), whole_(whole) {}
  Result<bool> combine(std::uint32_t limit);
  Result<bool> look_up(std::uint32_t block_end);
  std::vector<std::int64_t> runs(std::uint32_t start, std::uint32_t end);
  Result<bool> read_references(const std::vector<std::int64_t>& ids);

  IndexedLibrary* lib_;
  DecisionOptions options_;
  std::size_t rescored_;
  LibraryStats whole_;
  bool ended_ = false;
  peaks::Signature rec_;             // final peaks (absolute windows); frames = final windows
  std::vector<Combination> combos_;  // known combinations of blocks not looked up yet
  std::uint32_t combined_ = 0;       // anchors before this window are in combos_ or looked up
  std::uint32_t first_block_ = 0;    // number of blocks_.front()
  std::deque<Block> blocks_;         // looked-up blocks from first_block_ on
  // Posting counts of the combinations met (at most kCountsKept, then
  // started afresh), and working storage kept from one block or slice to
  // the next.
  static constexpr std::size_t kCountsKept = std::size_t{1} << 20;
  std::unordered_map<std::uint32_t, std::uint64_t> counts_;
  std::vector<std::uint64_t> hits_, sorting_;
  // The hits of blocks [merged_first_, merged_last_) merged, as the last
  // slice needed them.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> merged_, merging_;
  std::uint32_t merged_first_ = 0, merged_last_ = 0;
  // Two generations of references read: what the previous slice used and
  // what this one uses; older entries are dropped as the slices move on.
  std::unordered_map<std::int64_t, Entry> refs_, old_refs_;
  std::unordered_map<std::int64_t, OffsetVotes> votes_;  // the slice's, by reference, until judged
  std::unordered_map<std::int64_t, bool> gone_;          // candidates the library no longer holds
  std::unordered_map<std::int64_t, Entry> seen_;         // references sighted so far
  std::optional<std::int64_t> last_;                     // the last slice's sighting
};

// The timeline of `recording` through the index: its slices sighted in order,
// made into segments by timeline_segments, as build_timeline does.
// Segment::ref is a library id.
// `sightings`, when given, receives every slice's sighting.
Result<std::vector<Segment>> indexed_timeline(IndexedMonitor& monitor, const peaks::Signature& recording,
                                              std::vector<Sighting>* sightings = nullptr);

}  // namespace vesk::tool
