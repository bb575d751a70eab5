// SPDX-License-Identifier: MIT
// Identify against a stored library without loading it: candidates from the
// candidate index, then the library's own exact match of the query against
// the best candidates only. A reference's row depends only on its own peaks
// and the query's (sharded_index.hpp), so every row given is the row an
// exhaustive match gives that reference; what can differ is only which
// references are looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "candidate_index.hpp"
#include "library_db.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"
#include "sharded_index.hpp"
#include "table/reference_match.hpp"

namespace vesk::tool {

struct TwoStageOptions {
  std::size_t rows = 10;      // rows given, best first
  std::size_t rescored = 16;  // candidates matched exactly (at least `rows`)
};

// Rows ranked as an exhaustive match ranks them (score descending, then id
// ascending); rows[i].ref is a position in refs.
struct RankedRows {
  std::vector<Reference> refs;
  std::vector<Row> rows;
};

class IndexedLibrary {
 public:
  // Opens the library at `library_path` and its candidate index. Fails when
  // either cannot be opened; `stale` tells, when it opened, why the index
  // cannot be used for this library (empty when it can).
  static Result<IndexedLibrary> open(const std::string& library_path);

  const std::string& stale() const { return stale_; }
  std::size_t size() const { return size_; }  // references in the index
  // The windows of every reference indexed: the index's own total, or, for
  // an index made before it kept one, the library's (read once).
  Result<std::uint64_t> windows();
  LibraryDb& db() { return db_; }
  CandidateIndex& index() { return index_; }

  Result<RankedRows> match(const peaks::Signature& query, const TwoStageOptions& options);
  // The first stage alone: up to `count` references with the most aligned
  // hits that the library still holds, with their signatures, in id order.
  Result<std::vector<std::pair<Reference, peaks::Signature>>> candidates(const peaks::Signature& query,
                                                                         std::size_t count);

 private:
  IndexedLibrary(LibraryDb db, CandidateIndex index) : db_(std::move(db)), index_(std::move(index)) {}
  // Reads the candidates into chosen_ and sigs_ (positions alike) and
  // returns their positions in id order.
  Result<std::vector<std::size_t>> gather(const peaks::Signature& query, std::size_t count);

  LibraryDb db_;
  CandidateIndex index_;
  std::string stale_;
  std::size_t size_ = 0;
  std::optional<std::uint64_t> windows_;
  // Kept from one query to the next, so that a warm process reuses their
  // storage instead of allocating (and faulting in) it per query.
  std::vector<Reference> chosen_;
  std::vector<peaks::Signature> sigs_, batch_;
  std::vector<CandidateHit> hits_;
  std::unique_ptr<table::ReferenceMatcher> matcher_ = std::make_unique<table::ReferenceMatcher>();
};

// Whether an index found stale for `reason` (CandidateIndex::stale_reason)
// is rebuilt from scratch by the next writer rather than caught up.
bool rebuilt_when_stale(const std::string& reason);

// What a writing command does to bring the index in step with the library:
// files the references it lacks from their stored signatures and forgets
// those the library no longer holds, or rebuilds it from scratch when it was
// made by another rule or version. Returns how many references were filed.
Result<std::size_t> sync_index(LibraryDb& db, CandidateIndex& index);

// Empties the index and files every stored reference again, holding about
// `pass_postings` postings in memory at a time (16 bytes each; more go
// through temporary files in the index's folder).
constexpr std::uint64_t kRebuildPass = std::uint64_t{1} << 25;
Result<std::size_t> rebuild_index(LibraryDb& db, CandidateIndex& index, std::uint64_t pass_postings = kRebuildPass);

// A writing command's changes to a library, made to the index in step: the
// index's write transaction is held across the library's own and committed
// after it (adds a batch at a time, each removal at once). A crash between
// the two leaves the index without the change: an added reference changes
// the library's mark, so the index is found stale; a removed one leaves
// postings the readers pass over. The next writer's sync puts both right.
class IndexedWriter {
 public:
  // Opens (creating it when missing) the index of `db` and syncs it.
  static Result<IndexedWriter> open(LibraryDb& db);

  Result<std::int64_t> add(const Reference& meta, const peaks::Signature& sig);
  Result<std::vector<Reference>> remove(const std::string& id_or_name);
  // LibraryDb::store and remove_ids, the index kept in step (a replaced
  // entry is forgotten).
  Result<LibraryDb::Stored> store(const Reference& meta, const peaks::Signature& sig);
  Result<std::vector<Reference>> remove_ids(const std::vector<std::int64_t>& ids);
  // The references the index held at its last commit with the most aligned
  // hits of `sig`'s combinations, best first, at most `count` (some may
  // have been removed since).
  Result<std::vector<std::int64_t>> candidate_ids(const peaks::Signature& sig, std::size_t count);
  // Commits the adds not yet committed to the index; until then readers
  // find it stale. A writer dropped without it leaves them uncommitted.
  Result<bool> flush();

 private:
  Result<std::vector<Reference>> remove_with(
      const std::function<Result<std::vector<Reference>>()>& remove_from_library);
  static constexpr std::size_t kBatch = 32;
  IndexedWriter(LibraryDb& db, CandidateIndex index) : db_(&db), index_(std::move(index)) {}
  LibraryDb* db_;
  CandidateIndex index_;
  bool open_ = false;
  std::size_t pending_ = 0;
};

}  // namespace vesk::tool
