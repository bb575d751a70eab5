// SPDX-License-Identifier: MIT
// The candidate index beside a reference library: an LMDB environment and a
// block file (block_file.hpp) that map each peak combination hash
// (peak_combinations.hpp) of every stored signature to the (reference id,
// anchor window) where it occurs. It is
// derived from the stored signatures alone and says which library state it
// matches (a change mark, see LibraryDb::change_mark), so a reader can tell a
// stale index from a current one. Readers never block; one writer at a time,
// and LMDB's write transaction is that lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "block_file.hpp"
#include "peak_combinations.hpp"
#include "peaks/peaks.hpp"
#include "posting_blocks.hpp"
#include "result.hpp"

struct MDB_env;
struct MDB_txn;

namespace vesk::tool {

// References with the aligned hits they gathered, most first (then id).
struct CandidateHit {
  std::int64_t id;
  std::int64_t offset;  // the alignment with the most hits
  std::uint32_t hits;   // hits at that alignment and its two neighbours
};

struct CandidateIndexStats {
  std::uint64_t references = 0;
  std::uint64_t postings = 0;    // live and left behind by removals
  std::uint64_t waiting = 0;     // of those, added since the last fold()
  std::uint64_t file_bytes = 0;  // LMDB's file and the block file
  // The windows of the references indexed, when the index keeps their
  // total (every index filed since it has; older ones until a writer adds it).
  std::optional<std::uint64_t> windows;
};

// LMDB allows one environment of a file per process: closing a second one
// drops the process's locks on it, and opening one resets the lock table
// under the first one's transactions. Every CandidateIndex of one folder in a
// process therefore shares one environment; a reader opens it for writing
// when the files allow, so that a writer of the process can join it.
class CandidateIndex {
 public:
  struct Shared;  // one environment of a folder and its users in this process

  // The index's folder for the library file at `library_path`.
  static std::string path_for(const std::string& library_path) { return library_path + ".idx"; }

  // Opens the index at `dir`, or joins this process's open environment of
  // it. With `write`, a missing one is created; without, a missing one
  // fails. Failures name the folder.
  static Result<CandidateIndex> open(const std::string& dir, bool write);

  CandidateIndex(CandidateIndex&& other) noexcept;
  CandidateIndex& operator=(CandidateIndex&& other) noexcept;
  CandidateIndex(const CandidateIndex&) = delete;
  CandidateIndex& operator=(const CandidateIndex&) = delete;
  ~CandidateIndex();

  const std::string& path() const { return dir_; }

  // Why the index cannot stand for the library whose change mark is `mark`,
  // or an empty text when it can: built by another rule or layout, never
  // finished, interrupted in a change, or synced with another state.
  Result<std::string> stale_reason(const std::string& mark);

  // Ranks the references by aligned hits of `query`'s combinations (every
  // one the index holds, or its kProbes rarest for a long query): every
  // reference hit, the first `ranked` of them in order, the others after
  // them in no particular order. A 10 s query has about 1,400 combinations.
  static constexpr std::size_t kProbes = 4096;
  Result<std::vector<CandidateHit>> candidates(const std::vector<Combination>& query, std::size_t ranked = SIZE_MAX);
  // The same into `out`, whose storage is reused.
  Result<bool> candidates(const std::vector<Combination>& query, std::size_t ranked, std::vector<CandidateHit>& out);

  // candidates() in steps, for a caller that shares lookups between queries
  // (the monitor's overlapping slices): the number of postings of each
  // combination; the positions of the `probes` rarest present ones;
  // each combination's postings as (reference id << 20 | anchor window);
  // those postings as hits of a query anchor at `window`, words of
  // (id << 32 | alignment + 2^31); and the references ranked by their hits.
  Result<std::vector<std::uint64_t>> posting_counts(const std::vector<Combination>& combos);
  static std::vector<std::size_t> rarest(const std::vector<std::uint64_t>& counts, std::size_t probes);
  Result<std::vector<std::vector<std::uint64_t>>> postings(const std::vector<Combination>& combos);
  static void add_hits(const std::vector<std::uint64_t>& postings, std::int64_t window,
                       std::vector<std::uint64_t>& hits);
  static std::vector<CandidateHit> rank(std::vector<std::uint64_t>& hits, std::size_t ranked = SIZE_MAX);

  // The peaks of each reference in `ids` as filed (packed_peaks.hpp), read
  // in one transaction into into[i] (grown to at least ids.size(); the
  // storage of signatures already there is reused); found[i] tells whether the index
  // holds ids[i]. Damaged packed peaks are an error naming the reference.
  // Inside a change (begin()), the change's own state is read.
  Result<std::vector<bool>> stored_peaks(const std::vector<std::int64_t>& ids, std::vector<peaks::Signature>& into);

  Result<std::vector<std::int64_t>> ids();  // references indexed, ascending
  Result<CandidateIndexStats> stats();

  // ---- Changes: one write transaction at a time, begun by begin() (which
  // waits for any other writer) and ended by commit() or abort(); the
  // destructor aborts one left open.
  Result<bool> begin();
  // Files the combinations and the peaks of reference `id` (below 2^32).
  Result<bool> add(std::int64_t id, const peaks::Signature& sig);

  // The bulk form, for a rebuild: the postings of reference `id` (sorted,
  // without repeats; none for an id of 2^32 or more), then appended in
  // ascending order to an index emptied by clear(), all calls together
  // ascending (they may span several transactions), then finish_append() in
  // the transaction that completes the rebuild; each reference listed with
  // list_reference. Appending writes each block's postings as one block of
  // a new block file (block_file.hpp), where add() files one entry per
  // posting until a fold().
  static std::vector<Posting> postings_of(std::int64_t id, const peaks::Signature& sig);
  // The same unsorted, only those with keys in [lo, hi), appended to `out`
  // (a reference's combinations do not repeat); returns how many.
  static constexpr std::uint32_t kKeys = std::uint32_t{1} << 20;  // keys below 2^20
  static std::size_t postings_in(std::int64_t id, const peaks::Signature& sig, std::uint32_t lo, std::uint32_t hi,
                                 std::vector<Posting>& out);
  Result<bool> append(const std::vector<Posting>& sorted);
  Result<bool> finish_append();
  Result<bool> list_reference(std::int64_t id, std::uint64_t postings);
  // Files the peaks of reference `id` for rescoring; with `append`, ids come
  // in ascending order after every one filed.
  Result<bool> put_peaks(std::int64_t id, const peaks::Signature& sig, bool append);
  // Drops reference `id` from the index's list; its postings stay behind
  // until a rebuild, so candidates() may still name it: callers read each
  // candidate from the library and pass over those it no longer holds.
  Result<bool> forget(std::int64_t id);
  // Moves the postings added one reference at a time into the key blocks
  // that a rebuild writes: a lookup then reads one block per key instead of
  // walking entries. Writes a new block file, each block with waiting
  // postings merged into it and those of removed references dropped from
  // it, the others as they were, and files it in this transaction in place
  // of the old one, which commit() then removes.
  Result<bool> fold();
  // Empties the index, to be filled again in this transaction or later ones
  // (an append not finished is dropped).
  Result<bool> clear();
  // Records `windows` as the total of the references indexed, for an index
  // that does not keep it yet; put_peaks() and forget() keep it from then on.
  Result<bool> record_windows(std::uint64_t windows);
  // The library state this transaction brings the index to. An empty mark
  // means "being changed": a reader finds the index stale until a later
  // transaction sets a mark.
  Result<bool> set_mark(const std::string& mark);
  // Ends the change; a block file it replaced is removed, and so are those
  // that changes which never committed left.
  Result<bool> commit();
  // Drops the change, and a block file it wrote.
  void abort();

 private:
  // A read transaction, aborted on every path out; it holds the shared map
  // (which a reader remaps when a writer grew the file).
  struct ReadTxn {
    MDB_txn* txn = nullptr;
    std::shared_lock<std::shared_mutex> hold;
    ReadTxn() = default;
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;
    ~ReadTxn();
  };
  CandidateIndex(Shared* shared, std::string dir);
  // open() of the folder at `dir` as it is found, which `opened` names.
  static Result<CandidateIndex> open_folder(const std::string& dir, bool write, std::pair<dev_t, ino_t>& opened);
  Result<bool> open_tables(bool create);
  int begin_read(ReadTxn& r);
  void release();
  // Calls take(i, posting) for each posting of combos[i], in one transaction.
  Result<bool> each_posting(const std::vector<Combination>& combos,
                            const std::function<void(std::size_t, std::uint64_t)>& take);
  // Looks each combination up once in one transaction: visit(i, group,
  // waiting), if any, with its block group (readable until the transaction
  // ends) and its postings waiting outside the blocks; then before_end(), if
  // any, while the groups can still be read (also as groups_[i], with the
  // waiting postings at waiting_span_[i] in flat_waiting_).
  Result<bool> each_lookup(
      const std::vector<Combination>& combos,
      const std::function<void(std::size_t, const BlockGroup&, const std::vector<std::uint64_t>&)>& visit,
      const std::function<Result<bool>()>& before_end = {});
  Failure damaged() const;
  // The block file of the state `txn` reads (none for an index without
  // one), mapped once per process; `missing` when the file is gone (a
  // writer replaced it after the transaction began).
  Result<std::shared_ptr<const BlockFile>> blocks_of(MDB_txn* txn, bool& missing);
  // blocks_of() of r's state, read again in a new transaction when a
  // writer replaced the file since r began; `unreadable` when the file
  // itself fails (missing or damaged), as against the transaction.
  Result<std::shared_ptr<const BlockFile>> current_blocks(ReadTxn& r, bool& unreadable);
  Result<std::uint64_t> block_file_of(MDB_txn* txn);
  Result<bool> set_block_file(std::uint64_t id);
  // Removes the block files of the folder but the index's and the one
  // this change writes.
  void remove_stray_block_files(std::uint64_t keep);
  Result<std::uint64_t> blocked(MDB_txn* txn);  // postings in blocks
  Result<std::optional<std::uint64_t>> recorded_windows(MDB_txn* txn);
  // Takes the windows of reference `rid`'s filed peaks, if any, out of the
  // recorded total `windows`.
  Result<bool> take_out_windows(std::uint32_t rid, std::uint64_t& windows);
  Result<bool> count_blocked(std::int64_t change);
  // Reads the waiting postings' filter into filter_ for this transaction's
  // adds, unless it holds it already; commit() writes it back.
  Result<bool> load_filter();
  Failure fail(const std::string& what, int rc) const;

  // rank()'s working storage, kept from one query to the next.
  struct RankScratch {
    std::vector<std::uint32_t> count;  // per id, all zero between calls
    std::vector<std::uint32_t> first, touched, many, alignments;
    std::vector<std::size_t> start;
    std::vector<CandidateHit> once;
  };
  static void rank_into(std::vector<std::uint64_t>& hits, std::size_t ranked, RankScratch& scratch,
                        std::vector<CandidateHit>& out);

  Shared* shared_ = nullptr;
  MDB_env* env_ = nullptr;                          // shared_'s
  MDB_txn* txn_ = nullptr;                          // the open write transaction, if any
  std::shared_lock<std::shared_mutex> write_hold_;  // the map, while txn_ is open
  unsigned post_ = 0, refs_ = 0, meta_ = 0, peaks_ = 0;
  bool has_peaks_ = true;
  // A rebuild's block file being appended to, across its transactions.
  std::unique_ptr<BlockFileWriter> appending_;
  // The block file the open change files (to remove if it never commits),
  // and the one it replaces (to remove once it does); 0 for none.
  std::uint64_t written_file_ = 0, replaced_file_ = 0;
  std::string dir_;
  // Working storage kept from one query to the next.
  std::vector<std::uint64_t> hits_, waiting_, flat_waiting_, counts_;
  std::vector<std::pair<std::uint32_t, std::size_t>> order_;  // (hash, position) of each_lookup's combinations
  std::vector<BlockGroup> groups_;
  RankScratch rank_;
  std::vector<std::pair<std::size_t, std::size_t>> waiting_span_;  // (start, count) in flat_waiting_
  std::vector<std::uint8_t> filter_;  // the open transaction's filter once an add changed it
};

}  // namespace vesk::tool
