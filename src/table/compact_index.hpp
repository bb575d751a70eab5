// SPDX-License-Identifier: MIT
// The band lists as the index handle keeps them from one call to the next:
// each reference's peaks grouped by band, as runs of delta-coded window
// numbers. An append encodes only the new reference, and a match reads the
// runs as they are, so no call rebuilds a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "peaks/peaks.hpp"
#include "table/index.hpp"
#include "table/match.hpp"

namespace vesk::table {

class CompactIndex {
 public:
  // Files the peaks of `sig` under the next id, size(). Peaks whose band has
  // no list (257 or more) are left out, as build_index leaves them out. May
  // throw std::bad_alloc, and then leaves the index as it was.
  void append(const peaks::Signature& sig);

  // The ranked matches of `query`: the same list as match_signature(query,
  // build_index(s)) for the signatures s appended so far. Only reads the
  // index; its working memory depends on the query and the largest
  // reference, not on the number of references. May throw std::bad_alloc.
  std::vector<Match> match(const peaks::Signature& query) const;

  // The band table of the stored references, built by decoding the runs.
  Index band_table() const;

  std::size_t size() const { return ends_.size(); }
  std::uint64_t peak_count() const { return peaks_; }  // peaks filed
  std::size_t memory_bytes() const;                    // held, spare capacity included

 private:
  std::size_t start(std::size_t id) const { return id == 0 ? 0 : ends_[id - 1]; }

  // Reference r's record is bytes_[start(r), ends_[r]): the number n of bands
  // that hold its peaks, and when n > 0 its lowest frame and frame span, then per
  // band in ascending order the gap from the previous band, the frame count,
  // the byte length of the frames and the frames, the first as its distance
  // from the lowest frame and each next as its distance from the previous
  // one. Every number is an unsigned LEB128 varint.
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
  std::uint64_t peaks_ = 0;
};

}  // namespace vesk::table
