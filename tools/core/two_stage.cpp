// SPDX-License-Identifier: MIT
#include "two_stage.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "fresh_folder.hpp"
#include "peak_combinations.hpp"
#include "posting_buckets.hpp"

namespace vesk::tool {

Result<IndexedLibrary> IndexedLibrary::open(const std::string& library_path) {
  Result<LibraryDb> db = LibraryDb::open(library_path, Access::ReadOnly);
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
  lib.windows_ = stats.value().windows;
  return lib;
}

Result<std::uint64_t> IndexedLibrary::windows() {
  if (!windows_) {
    Result<std::pair<std::uint64_t, std::uint64_t>> totals = db_.totals();
    if (!totals) return totals.error();
    windows_ = totals.value().second;
  }
  return *windows_;
}

Result<std::vector<std::size_t>> IndexedLibrary::gather(const peaks::Signature& query, std::size_t count) {
  // A library no larger than the rescoring is matched whole, as the
  // exhaustive path matches it; a larger one's candidates are the
  // references with the most aligned hits, ranked far enough for the usual
  // few removed references passed over.
  std::vector<std::int64_t> ranked;
  if (size_ <= count) {
    Result<std::vector<std::int64_t>> all = index_.ids();
    if (!all) return all.error();
    ranked = std::move(all).value();
  } else {
    Result<bool> hit = index_.candidates(peak_combinations(query), count * 4, hits_);
    if (!hit) return hit.error();
    for (const CandidateHit& h : hits_) ranked.push_back(h.id);
  }
  // The best-hit references the library still holds (a removal leaves its
  // postings behind until a rebuild).
  chosen_.clear();
  for (std::size_t next = 0; chosen_.size() < count && next < ranked.size();) {
    // The next best hits, as many as places are left; their peaks come from
    // the index, their descriptions from the library.
    std::vector<std::int64_t> ids;
    for (; ids.size() < count - chosen_.size() && next < ranked.size(); ++next) ids.push_back(ranked[next]);
    Result<std::vector<Reference>> held = db_.find(ids);
    if (!held) return held.error();
    std::vector<std::int64_t> held_ids;
    for (const Reference& r : held.value()) held_ids.push_back(r.id);
    Result<std::vector<bool>> found = index_.stored_peaks(held_ids, batch_);
    if (!found) return found.error();
    for (std::size_t i = 0; i < held_ids.size(); ++i) {
      const std::size_t at = chosen_.size();
      if (sigs_.size() <= at) sigs_.resize(at + 1);
      if (found.value()[i]) {
        std::swap(sigs_[at], batch_[i]);  // storage circulates between the two
      } else {
        // Filed without peaks (never, for a current index): the stored stream.
        auto entry = db_.load_one(held_ids[i]);
        if (!entry) return entry.error();
        if (!entry.value()) continue;
        sigs_[at] = std::move(entry.value()->second);
      }
      chosen_.push_back(std::move(held.value()[i]));
    }
  }
  // In id order, so that local ids rank ties as global ids do.
  std::vector<std::size_t> order(chosen_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return chosen_[x].id < chosen_[y].id; });
  return order;
}

Result<std::vector<std::pair<Reference, peaks::Signature>>> IndexedLibrary::candidates(const peaks::Signature& query,
                                                                                       std::size_t count) {
  Result<std::vector<std::size_t>> order = gather(query, count);
  if (!order) return order.error();
  // Handed over rather than copied: a caller of candidates() keeps them.
  std::vector<std::pair<Reference, peaks::Signature>> out;
  for (const std::size_t i : order.value()) out.emplace_back(std::move(chosen_[i]), std::move(sigs_[i]));
  return out;
}

Result<RankedRows> IndexedLibrary::match(const peaks::Signature& query, const TwoStageOptions& options) {
  Result<std::vector<std::size_t>> found = gather(query, std::max(options.rescored, options.rows));
  if (!found) return found.error();
  const std::vector<std::size_t>& order = found.value();
  // The library's own match, each candidate on its own: its row depends
  // only on its peaks and the query's (sharded_index.hpp).
  std::vector<std::pair<std::size_t, table::Match>> rows;  // (position in chosen_, row)
  matcher_->set_query(query);
  for (const std::size_t i : order) {
    if (const std::optional<table::Match> m = matcher_->match(sigs_[i], 0)) rows.emplace_back(i, *m);
  }
  // Ranked as one index of them all ranks them: order holds ids ascending.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.score > b.second.score; });
  RankedRows out;
  for (const auto& [i, m] : rows) {
    if (out.rows.size() == options.rows) break;
    out.rows.push_back(Row{out.refs.size(), m.offset, m.score, m.votes});
    out.refs.push_back(chosen_[i]);
  }
  return out;
}

namespace {

// Files references one by one, in batches that keep each write
// transaction's dirty pages bounded.
Result<std::size_t> file_references(LibraryDb& db, CandidateIndex& index, const std::vector<std::int64_t>& ids) {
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
Result<bool> start_change(CandidateIndex& index) {
  Result<bool> r = index.begin();
  if (r) r = index.set_mark("");
  if (r) r = index.commit();
  return r;
}

Result<bool> finish(CandidateIndex& index, const std::string& mark) {
  Result<bool> r = index.begin();
  if (r) r = index.set_mark(mark);
  if (r) r = index.commit();
  return r;
}

// Gives a current index made before indexes kept the references' window
// total that total, from the library. Inside the index's write transaction
// no writer can change the library, so the library still has `mark`.
Result<bool> keep_windows(LibraryDb& db, CandidateIndex& index, const std::string& mark) {
  Result<CandidateIndexStats> s = index.stats();
  if (!s) return s.error();
  if (s.value().windows) return true;
  Result<bool> r = index.begin();
  if (!r) return r;
  Result<std::string> now = db.change_mark();
  if (!now) return now.error();
  if (now.value() != mark) {  // changed meanwhile: the next writer gives it
    index.abort();
    return true;
  }
  Result<std::pair<std::uint64_t, std::uint64_t>> totals = db.totals();
  if (!totals) return totals.error();
  r = index.record_windows(totals.value().second);
  if (r) r = index.commit();
  return r;
}

// Folds the postings added one reference at a time into the key blocks once
// they pass an eighth of those in blocks (and 2^18, about 13 tracks of 4
// minutes): a lookup then stays about one block read per combination, and
// each fold's rewrite of the block file is shared by many adds. The new
// file is written outside LMDB and put in use by one small transaction, so
// a crash leaves the index as it was before the fold.
Result<bool> fold_when_due(CandidateIndex& index) {
  Result<CandidateIndexStats> s = index.stats();
  if (!s) return s.error();
  const std::uint64_t in_blocks = s.value().postings - s.value().waiting;
  if (s.value().waiting < std::max<std::uint64_t>(std::uint64_t{1} << 18, in_blocks / 8)) return true;
  Result<bool> r = index.begin();
  if (r) r = index.fold();
  if (r) r = index.commit();
  if (!r) index.abort();
  return r;
}

// A rebuild's postings gathered for appending in key order: in memory when
// the library's estimate fits one pass, else spread over bucket files of
// about a pass each, so that memory stays bounded at any library size.
class KeyOrder {
 public:
  static Result<KeyOrder> make(const std::string& dir, std::uint64_t peaks, std::uint64_t pass) {
    KeyOrder out(pass);
    // The rule's combinations per peak, the share it keeps, and room.
    const double per_peak = combinations_per_peak(kIndexRule) / std::max<double>(kIndexRule.keep_in, 1) * 1.25;
    const auto estimate = static_cast<std::uint64_t>(static_cast<double>(peaks) * per_peak);
    if (estimate < pass) return out;
    // Past a thousand files the ranges grow instead (each_range keeps them
    // to a pass in memory).
    const std::uint64_t buckets = std::min<std::uint64_t>(estimate / std::max<std::uint64_t>(pass, 1) + 1, 1000);
    Result<PostingBuckets> b = PostingBuckets::create(dir, static_cast<std::size_t>(buckets));
    if (!b) return b.error();
    out.buckets_.emplace(std::move(b).value());
    return out;
  }

  // Gathers the postings of reference `id`; returns how many.
  Result<std::size_t> add(std::int64_t id, const peaks::Signature& sig) {
    if (!buckets_) return CandidateIndex::postings_in(id, sig, 0, CandidateIndex::kKeys, batch_);
    batch_.clear();
    const std::size_t n = CandidateIndex::postings_in(id, sig, 0, CandidateIndex::kKeys, batch_);
    if (n == 0) return n;  // an id past 2^32 has none
    Result<bool> r = buckets_->add(static_cast<std::uint32_t>(id), batch_);
    if (!r) return r.error();
    return n;
  }

  // take(sorted) for every posting gathered, in ascending ranges of keys.
  Result<bool> each_range(const std::function<Result<bool>(const std::vector<Posting>&)>& take) {
    if (buckets_) return buckets_->each_range(static_cast<std::size_t>(pass_), take);
    std::vector<Posting> sorted;
    sort_by_key(batch_, 0, CandidateIndex::kKeys, sorted);
    batch_ = {};
    return take(sorted);
  }

 private:
  explicit KeyOrder(std::uint64_t pass) : pass_(pass) {}
  std::uint64_t pass_;
  std::optional<PostingBuckets> buckets_;
  std::vector<Posting> batch_;
};

}  // namespace

namespace {

// Files every stored reference into `index`, emptied first, and marks it
// with `mark`. `pieces`: commits every so often, for an index nobody reads
// until it is whole; else all in one transaction, which readers see at once.
Result<std::size_t> fill_index(LibraryDb& db, CandidateIndex& index, const std::string& mark,
                               std::uint64_t pass_postings, bool pieces) {
  Result<std::vector<Reference>> refs = db.list();
  if (!refs) return refs.error();
  std::uint64_t peaks = 0;
  for (const Reference& r : refs.value()) peaks += r.peaks;
  Result<bool> r = index.begin();
  if (r) r = index.clear();
  if (r) r = index.set_mark("");
  if (!r) return r.error();
  // A piece's dirty pages are held in memory until it commits.
  const auto piece_done = [&]() -> Result<bool> {
    if (!pieces) return true;
    Result<bool> done = index.commit();
    if (done) done = index.begin();
    return done;
  };
  constexpr std::size_t kPieceReferences = 256;
  Result<KeyOrder> order = KeyOrder::make(index.path(), peaks, pass_postings);
  if (!order) return order.error();
  // Each stored signature is read once, its peaks filed in id order and its
  // postings gathered for appending in key order.
  std::vector<std::uint64_t> counts(refs.value().size(), 0);
  std::vector<bool> present(refs.value().size(), true);
  for (std::size_t i = 0; i < refs.value().size(); ++i) {
    const std::int64_t id = refs.value()[i].id;
    auto entry = db.load_one(id);
    if (!entry) return entry.error();
    if (!entry.value()) {  // removed meanwhile
      present[i] = false;
      continue;
    }
    const peaks::Signature& sig = entry.value()->second;
    r = index.put_peaks(id, sig, true);
    if (!r) return r.error();
    Result<std::size_t> n = order.value().add(id, sig);
    if (!n) return n.error();
    counts[i] = n.value();
    if ((i + 1) % kPieceReferences == 0 && !(r = piece_done())) return r.error();
  }
  r = order.value().each_range([&](const std::vector<Posting>& sorted) {
    Result<bool> appended = index.append(sorted);
    return appended ? piece_done() : appended;
  });
  if (r) r = index.finish_append();
  if (!r) return r.error();
  std::size_t filed = 0;
  for (std::size_t i = 0; i < refs.value().size(); ++i) {
    if (!present[i]) continue;
    r = index.list_reference(refs.value()[i].id, counts[i]);
    if (!r) return r.error();
    ++filed;
  }
  if (r) r = index.set_mark(mark);
  if (r) r = index.commit();
  if (!r) return r.error();
  return filed;
}

}  // namespace

Result<std::size_t> rebuild_index(LibraryDb& db, CandidateIndex& index, std::uint64_t pass_postings) {
  // The mark is read first: a change made while this runs then leaves the
  // index stale instead of unseen.
  Result<std::string> mark = db.change_mark();
  if (!mark) return mark.error();
  const std::string dir = index.path();
  Result<std::string> fresh = make_beside(dir);
  if (!fresh) return fill_index(db, index, mark.value(), pass_postings, false);
  Result<std::size_t> filed = [&]() -> Result<std::size_t> {
    Result<CandidateIndex> built = CandidateIndex::open(fresh.value(), true);
    if (!built) return built.error();
    return fill_index(db, built.value(), mark.value(), pass_postings, true);
  }();
  Result<bool> placed = filed ? put_in_place(fresh.value(), dir) : Result<bool>(filed.error());
  if (!placed) {
    remove_folder(fresh.value());
    return placed.error();
  }
  // The caller's index is the new one from now on.
  Result<CandidateIndex> reopened = CandidateIndex::open(dir, true);
  if (!reopened) return reopened.error();
  index = std::move(reopened).value();
  return filed;
}

bool rebuilt_when_stale(const std::string& reason) {
  return reason == "made by another version" || reason == "made with other combinations" ||
         reason == "its key blocks are missing or damaged";
}

Result<std::size_t> sync_index(LibraryDb& db, CandidateIndex& index) {
  Result<std::string> mark = db.change_mark();
  if (!mark) return mark.error();
  Result<std::string> stale = index.stale_reason(mark.value());
  if (!stale) return stale.error();
  if (rebuilt_when_stale(stale.value())) return rebuild_index(db, index);
  Result<std::vector<std::int64_t>> have = db.ids();
  if (!have) return have.error();
  Result<std::vector<std::int64_t>> indexed = index.ids();
  if (!indexed) return indexed.error();
  std::vector<std::int64_t> missing, extra;
  std::set_difference(have.value().begin(), have.value().end(), indexed.value().begin(), indexed.value().end(),
                      std::back_inserter(missing));
  std::set_difference(indexed.value().begin(), indexed.value().end(), have.value().begin(), have.value().end(),
                      std::back_inserter(extra));
  if (missing.empty() && extra.empty() && stale.value().empty()) {
    Result<bool> kept = keep_windows(db, index, mark.value());
    if (!kept) return kept.error();
    return std::size_t{0};
  }
  // Many missing (an index never built): the bulk form is far faster.
  if (missing.size() > 256 && missing.size() * 4 > have.value().size()) return rebuild_index(db, index);
  Result<bool> started = start_change(index);
  if (!started) return started.error();
  if (!extra.empty()) {
    Result<bool> r = index.begin();
    for (std::size_t i = 0; r && i < extra.size(); ++i) r = index.forget(extra[i]);
    if (r) r = index.commit();
    if (!r) return r.error();
  }
  Result<std::size_t> filed = file_references(db, index, missing);
  if (!filed) return filed;
  Result<bool> done = finish(index, mark.value());
  if (done) done = fold_when_due(index);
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
  if (!open_) {
    Result<bool> begun = index_.begin();
    if (!begun) return begun.error();
    open_ = true;
  }
  Result<std::int64_t> id = db_->add(meta, sig);
  if (!id) return id;
  Result<bool> r = index_.add(id.value(), sig);
  if (!r) return r.error();
  if (++pending_ == kBatch) {
    r = flush();
    if (!r) return r.error();
  }
  return id;
}

Result<LibraryDb::Stored> IndexedWriter::store(const Reference& meta, const peaks::Signature& sig) {
  if (!open_) {
    Result<bool> begun = index_.begin();
    if (!begun) return begun.error();
    open_ = true;
  }
  Result<LibraryDb::Stored> stored = db_->store(meta, sig);
  if (!stored || stored.value().already) return stored;
  Result<bool> r = true;
  for (std::size_t i = 0; r && i < stored.value().replaced.size(); ++i)
    r = index_.forget(stored.value().replaced[i].id);
  if (r) r = index_.add(stored.value().id, sig);
  if (!r) return r.error();
  if (++pending_ == kBatch) {
    r = flush();
    if (!r) return r.error();
  }
  return stored;
}

Result<std::vector<std::int64_t>> IndexedWriter::candidate_ids(const peaks::Signature& sig, std::size_t count) {
  // A read transaction beside this writer's own (the environment has no
  // thread-bound reader slots), so it sees the last commit only.
  Result<std::vector<CandidateHit>> hits = index_.candidates(peak_combinations(sig), count);
  if (!hits) return hits.error();
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < hits.value().size() && i < count; ++i) out.push_back(hits.value()[i].id);
  return out;
}

Result<bool> IndexedWriter::flush() {
  if (!open_) return true;
  open_ = false;
  pending_ = 0;
  Result<std::string> mark = db_->change_mark();
  if (!mark) return mark.error();
  Result<bool> r = index_.set_mark(mark.value());
  if (r) r = index_.commit();
  if (!r) index_.abort();
  if (r) r = fold_when_due(index_);
  return r;
}

Result<std::vector<Reference>> IndexedWriter::remove_ids(const std::vector<std::int64_t>& ids) {
  return remove_with([&] { return db_->remove_ids(ids); });
}

Result<std::vector<Reference>> IndexedWriter::remove(const std::string& id_or_name) {
  return remove_with([&] { return db_->remove(id_or_name); });
}

// The library's removal inside the index's write transaction, so that the
// index forgets exactly what the library removed.
Result<std::vector<Reference>> IndexedWriter::remove_with(
    const std::function<Result<std::vector<Reference>>()>& remove_from_library) {
  Result<bool> flushed = flush();
  if (!flushed) return flushed.error();
  Result<bool> begun = index_.begin();
  if (!begun) return begun.error();
  Result<std::vector<Reference>> gone = remove_from_library();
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
