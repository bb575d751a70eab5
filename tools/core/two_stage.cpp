// SPDX-License-Identifier: MIT
#include "two_stage.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ffi/index_builder.hpp"
#include "peak_combinations.hpp"

namespace vesk::tool {

Result<IndexedLibrary> IndexedLibrary::open(const std::string& library_path) {
  Result<LibraryDb> db = LibraryDb::open(library_path, false);
  if (!db) return db.error();
  Result<CandidateIndex> index = CandidateIndex::open(CandidateIndex::path_for(library_path), false);
  if (!index) return index.error();
  IndexedLibrary lib(std::move(db).value(), std::move(index).value());
  Result<std::string> mark = lib.db_.change_mark();
  if (!mark) return mark.error();
  Result<std::string> stale = lib.index_.stale_reason(mark.value());
  if (!stale) return stale.error();
  lib.stale_ = stale.value();
  Result<CandidateIndexStats> stats = lib.index_.stats();
  if (!stats) return stats.error();
  lib.size_ = static_cast<std::size_t>(stats.value().references);
  return lib;
}

Result<RankedRows> IndexedLibrary::match(const peaks::Signature& query, const TwoStageOptions& options) {
  Result<std::vector<CandidateHit>> hits = index_.candidates(peak_combinations(query));
  if (!hits) return hits.error();
  const std::size_t wanted = std::max(options.rescored, options.rows);
  // The best-hit references the library still holds (a removal leaves its
  // postings behind until a rebuild), in id order so that local ids rank
  // ties as global ids do.
  std::vector<std::pair<Reference, peaks::Signature>> chosen;
  for (const CandidateHit& h : hits.value()) {
    if (chosen.size() == wanted) break;
    auto entry = db_.load_one(h.id);
    if (!entry) return entry.error();
    if (entry.value()) chosen.push_back(std::move(*entry.value()));
  }
  std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first.id < b.first.id; });

  IndexBuilder builder;
  for (auto& c : chosen) {
    Result<std::uint32_t> local = ffi::index_append(builder, std::move(c.second));
    if (!local) return local.error();
  }
  RankedRows out;
  for (const table::Match& m : ffi::index_match(builder, query)) {
    if (out.rows.size() == options.rows) break;
    out.rows.push_back(Row{out.refs.size(), m.offset, m.score, m.votes});
    out.refs.push_back(std::move(chosen[m.id].first));
  }
  return out;
}

namespace {

Result<std::size_t> file_references(LibraryDb& db, CandidateIndex& index, const std::vector<std::int64_t>& ids) {
  // Batches keep each write transaction's dirty pages bounded.
  constexpr std::size_t kBatch = 64;
  std::size_t filed = 0;
  for (std::size_t i = 0; i < ids.size(); i += kBatch) {
    Result<bool> begun = index.begin();
    if (!begun) return begun.error();
    for (std::size_t j = i; j < std::min(ids.size(), i + kBatch); ++j) {
      auto entry = db.load_one(ids[j]);
      if (!entry) return entry.error();
      if (!entry.value()) continue;  // removed meanwhile
      Result<bool> added = index.add(ids[j], entry.value()->second);
      if (!added) return added.error();
      ++filed;
    }
    Result<bool> done = index.commit();
    if (!done) return done.error();
  }
  return filed;
}

// Marks the index as being changed, so that a crash before finish() leaves
// it stale rather than trusted.
Result<bool> start_change(CandidateIndex& index, bool empty_it) {
  Result<bool> r = index.begin();
  if (r && empty_it) r = index.clear();
  if (r) r = index.set_mark("");
  if (r) r = index.commit();
  return r;
}

Result<bool> finish(LibraryDb& db, CandidateIndex& index) {
  Result<std::string> mark = db.change_mark();
  if (!mark) return mark.error();
  Result<bool> r = index.begin();
  if (r) r = index.set_mark(mark.value());
  if (r) r = index.commit();
  return r;
}

}  // namespace

Result<std::size_t> rebuild_index(LibraryDb& db, CandidateIndex& index) {
  Result<bool> started = start_change(index, true);
  if (!started) return started.error();
  Result<std::vector<std::int64_t>> ids = db.ids();
  if (!ids) return ids.error();
  Result<std::size_t> filed = file_references(db, index, ids.value());
  if (!filed) return filed;
  Result<bool> done = finish(db, index);
  if (!done) return done.error();
  return filed;
}

Result<std::size_t> sync_index(LibraryDb& db, CandidateIndex& index) {
  Result<std::string> mark = db.change_mark();
  if (!mark) return mark.error();
  Result<std::string> stale = index.stale_reason(mark.value());
  if (!stale) return stale.error();
  if (stale.value() == "made by another version" || stale.value() == "made with other combinations")
    return rebuild_index(db, index);
  Result<std::vector<std::int64_t>> have = db.ids();
  if (!have) return have.error();
  Result<std::vector<std::int64_t>> indexed = index.ids();
  if (!indexed) return indexed.error();
  std::vector<std::int64_t> missing, extra;
  std::set_difference(have.value().begin(), have.value().end(), indexed.value().begin(), indexed.value().end(),
                      std::back_inserter(missing));
  std::set_difference(indexed.value().begin(), indexed.value().end(), have.value().begin(), have.value().end(),
                      std::back_inserter(extra));
  if (missing.empty() && extra.empty() && stale.value().empty()) return std::size_t{0};
  Result<bool> started = start_change(index, false);
  if (!started) return started.error();
  if (!extra.empty()) {
    Result<bool> r = index.begin();
    for (std::size_t i = 0; r && i < extra.size(); ++i) r = index.forget(extra[i]);
    if (r) r = index.commit();
    if (!r) return r.error();
  }
  Result<std::size_t> filed = file_references(db, index, missing);
  if (!filed) return filed;
  Result<bool> done = finish(db, index);
  if (!done) return done.error();
  return filed;
}

Result<IndexedWriter> IndexedWriter::open(LibraryDb& db) {
  Result<CandidateIndex> index = CandidateIndex::open(CandidateIndex::path_for(db.path()), true);
  if (!index) return index.error();
  Result<std::size_t> synced = sync_index(db, index.value());
  if (!synced) return synced.error();
  return IndexedWriter(db, std::move(index).value());
}

Result<std::int64_t> IndexedWriter::add(const Reference& meta, const peaks::Signature& sig) {
  Result<bool> begun = index_.begin();
  if (!begun) return begun.error();
  Result<std::int64_t> id = db_->add(meta, sig);
  if (!id) return id;  // the transaction is aborted by the next begin or on close
  Result<bool> r = index_.add(id.value(), sig);
  Result<std::string> mark = db_->change_mark();
  if (!mark) return mark.error();
  if (r) r = index_.set_mark(mark.value());
  if (r) r = index_.commit();
  if (!r) return r.error();
  return id;
}

Result<std::vector<Reference>> IndexedWriter::remove(const std::string& id_or_name) {
  Result<bool> begun = index_.begin();
  if (!begun) return begun.error();
  Result<std::vector<Reference>> gone = db_->remove(id_or_name);
  if (!gone) return gone;
  Result<bool> r = true;
  for (std::size_t i = 0; r && i < gone.value().size(); ++i) r = index_.forget(gone.value()[i].id);
  Result<std::string> mark = db_->change_mark();
  if (!mark) return mark.error();
  if (r) r = index_.set_mark(mark.value());
  if (r) r = index_.commit();
  if (!r) return r.error();
  return gone;
}

}  // namespace vesk::tool
