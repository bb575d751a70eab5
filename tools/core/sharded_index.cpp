// SPDX-License-Identifier: MIT
#include "sharded_index.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

namespace vesk::tool {

ShardedIndex::ShardedIndex(std::size_t shards) {
  if (shards == 0) shards = std::max(1u, std::thread::hardware_concurrency());
  shards_.resize(shards);
}

std::uint64_t ShardedIndex::add(const peaks::Signature& sig) {
  const std::uint64_t n = size_;
  IndexBuilder& shard = shards_[n % shards_.size()];
  // A shard holds 2^32 references at most; beyond that index_append refuses
  // and the caller's reference would be lost, so refuse loudly instead.
  Result<std::uint32_t> local = ffi::index_append(shard, sig);
  if (!local) throw std::length_error(local.error().text);
  ++size_;
  return n;
}

std::vector<Row> ShardedIndex::match(const peaks::Signature& query) const {
  const std::size_t k = shards_.size();
  std::vector<std::vector<table::Match>> found(k);
  std::vector<std::exception_ptr> failed(k);
  // An exception (std::bad_alloc) must not end a thread: it is carried over
  // and rethrown on the caller's thread.
  auto run = [&](std::size_t s) {
    try {
      found[s] = ffi::index_match(shards_[s], query);
    } catch (...) {
      failed[s] = std::current_exception();
    }
  };
  // Shards that hold nothing cast no vote; only the others get a thread.
  const std::size_t used = std::min(k, size_);
  if (used <= 1) {
    if (used == 1) run(0);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(used - 1);
    for (std::size_t s = 1; s < used; ++s) threads.emplace_back(run, s);
    run(0);
    for (std::thread& t : threads) t.join();
  }
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }

  std::vector<Row> rows;
  for (std::size_t s = 0; s < k; ++s) {
    for (const table::Match& m : found[s]) {
      rows.push_back(Row{std::uint64_t{m.id} * k + s, m.offset, m.score, m.votes});
    }
  }
  rank_rows(rows);
  return rows;
}

void rank_rows(std::vector<Row>& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.score != b.score ? a.score > b.score : a.ref < b.ref; });
}

}  // namespace vesk::tool
