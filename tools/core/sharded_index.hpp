// SPDX-License-Identifier: MIT
// References spread over several library indexes, matched in parallel, with
// the ranking of one index holding them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffi/index_builder.hpp"
#include "peaks/peaks.hpp"

namespace vesk::tool {

struct Row {
  std::uint64_t ref;  // global reference number: position in the order of add
  std::int64_t offset;
  std::uint32_t score, votes;

  friend bool operator==(const Row& a, const Row& b) {
    return a.ref == b.ref && a.offset == b.offset && a.score == b.score && a.votes == b.votes;
  }
};

// Puts rows in the library's order: score descending, then reference number
// ascending.
void rank_rows(std::vector<Row>& rows);

// Reference n goes to shard n % K under local id n / K. A reference's row
// depends only on its own peaks and the query's, so merging the shards' rows
// by score descending, then global number ascending, gives exactly the rows
// and order of a single index.
class ShardedIndex {
 public:
  explicit ShardedIndex(std::size_t shards);  // 0 = one per hardware thread

  // Files `sig` and returns its global number (0, 1, 2, ...).
  std::uint64_t add(const peaks::Signature& sig);
  // Every shard on its own thread; rows merged by score desc, then ref asc.
  std::vector<Row> match(const peaks::Signature& query) const;
  std::size_t size() const { return size_; }
  std::size_t shard_count() const { return shards_.size(); }

 private:
  std::vector<IndexBuilder> shards_;
  std::size_t size_ = 0;
};

}  // namespace vesk::tool
