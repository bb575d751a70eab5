// SPDX-License-Identifier: MIT
// A rebuild's postings in key order when there are too many to hold at once:
// each reference's postings, computed once, are spread by key range over
// temporary files in the index's folder, then read back one key range at a
// time, sorted in memory. The files have no name (O_TMPFILE, or unlinked as
// soon as made), so a crash leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "candidate_index.hpp"
#include "result.hpp"

namespace vesk::tool {

// `batch`'s postings with keys in [lo, hi), in ascending order (key, then
// value), into `sorted`.
void sort_by_key(const std::vector<Posting>& batch, std::uint32_t lo, std::uint32_t hi, std::vector<Posting>& sorted);

class PostingBuckets {
 public:
  // `buckets` files (at least one) in the folder `dir`, each for an equal
  // share of the keys below CandidateIndex::kKeys.
  static Result<PostingBuckets> create(const std::string& dir, std::size_t buckets);

  PostingBuckets(PostingBuckets&& other) noexcept;
  PostingBuckets& operator=(PostingBuckets&& other) = delete;
  PostingBuckets(const PostingBuckets&) = delete;
  PostingBuckets& operator=(const PostingBuckets&) = delete;
  ~PostingBuckets();

  // Files reference `id`'s postings, in any order; ids below 2^32, each once.
  Result<bool> add(std::uint32_t id, const std::vector<Posting>& postings);

  // Calls take(sorted) with every posting filed, in ascending order (key,
  // then value), in key ranges of at most `most` postings each (one key's
  // postings are never split), the ranges ascending. A failure of take()
  // ends the walk and is returned. Each bucket's file is emptied once
  // taken, so the walk runs once.
  Result<bool> each_range(std::size_t most, const std::function<Result<bool>(const std::vector<Posting>&)>& take);

 private:
  explicit PostingBuckets(std::string dir) : dir_(std::move(dir)) {}
  std::uint32_t key_lo(std::size_t bucket) const;
  Result<bool> flush(std::size_t bucket);
  // Places the postings of bucket `b` with keys in [lo, hi) at their slots
  // (`fill`: the next slot of each key in the range).
  Result<bool> place(std::size_t b, std::uint32_t lo, std::uint32_t hi, std::vector<std::size_t>& fill,
                     std::vector<Posting>& sorted);
  Failure fail(const std::string& what, int err) const;

  std::string dir_;
  std::vector<int> fds_;
  std::vector<std::vector<std::uint64_t>> pending_;  // words not yet written, per bucket
  std::vector<std::uint64_t> per_key_;               // postings filed under each key
};

}  // namespace vesk::tool
