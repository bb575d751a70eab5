// SPDX-License-Identifier: MIT
// Offset voting of a query signature against the band table, and ranking.
#pragma once

#include <cstdint>
#include <vector>

#include "peaks/peaks.hpp"
#include "table/index.hpp"

namespace vesk::table {

// One ranked reference. `offset` is query window minus reference window at
// the reference's most-voted alignment.
struct Match {
  std::int64_t offset;
  std::uint32_t id;
  std::uint32_t score;  // counts at offset - 1, offset and offset + 1 (mod 2^32)
  std::uint32_t votes;  // all of the reference's counts (mod 2^32)

  friend bool operator==(const Match& a, const Match& b) {
    return a.offset == b.offset && a.id == b.id && a.score == b.score && a.votes == b.votes;
  }
  friend bool operator!=(const Match& a, const Match& b) { return !(a == b); }
};

// Every query peak votes, for each posting of its band, for (id, query frame
// - posting frame). Each id that got a vote yields its most-voted offset (the
// smallest among equals), its score and its votes; the list is ranked by
// score descending, then id ascending. Query peaks whose band has no list
// cast no vote.
std::vector<Match> match_signature(const peaks::Signature& query, const Index& index);

}  // namespace vesk::table
