// SPDX-License-Identifier: MIT
// The band lists as the index handle keeps them from one call to the next:
// each reference's peaks grouped by band. An append files only the new
// reference, and a match reads the lists as they are, so no call rebuilds a
// table.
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

  // The band table of the stored references, built by decoding them.
  Index band_table() const;

  std::size_t size() const { return refs_.size(); }
  std::uint64_t peak_count() const { return narrow_.size() + wide_.size(); }  // peaks filed
  std::size_t memory_bytes() const;                                           // held, spare capacity included

 private:
  // A reference's frames are kept as distances below its highest frame, in
  // 16 bits when its frames span less than 2^16 windows (18 minutes), else
  // in 32 bits. Its header, in heads_, holds unsigned LEB128 varints: the
  // number n of bands that hold its peaks and, when n > 0, its highest frame
  // and its frame span, then per band in ascending order the gap from the
  // band after the previous one and the band's frame count. Its frames
  // follow one another in the same band order.
  struct Ref {
    std::size_t head_end;  // the header is heads_[previous head_end, head_end)
    std::size_t first;     // first frame in narrow_ or wide_
  };

  std::size_t head_start(std::size_t id) const { return id == 0 ? 0 : refs_[id - 1].head_end; }

  std::vector<Ref> refs_;
  std::vector<std::uint8_t> heads_;
  std::vector<std::uint16_t> narrow_;
  std::vector<std::uint32_t> wide_;
};

}  // namespace vesk::table
