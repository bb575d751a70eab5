// SPDX-License-Identifier: MIT
#include "candidate_index.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "block_file.hpp"
#include "hit_sort.hpp"
#include "packed_peaks.hpp"
#include "posting_blocks.hpp"

namespace vesk::tool {
namespace {

// A posting is one 64-bit integer: the hash's low 12 bits (the rest of the
// hash is the key), the reference id (32 bits) and the anchor window (20
// bits), posting_blocks.hpp. A rebuild files each block's postings as one
// block of a block file (block_file.hpp); the references added since wait
// in "postings", one
// posting per entry, stored big-endian so that LMDB's byte order is its
// numeric order: a key's entries are grouped by those 12 bits and a lookup
// is one range read, skipped where the waiting filter says none wait.
// fold() moves them into the blocks when they grow.
constexpr std::uint64_t kWindowMask = (std::uint64_t{1} << kWindowBits) - 1;
constexpr std::uint64_t kPostingMask = (std::uint64_t{1} << (64 - kResidualBits)) - 1;
// 2: peaks kept for rescoring; 3: blocks; 4: blocks in sections; 5: groups of one
// posting without a length, and the waiting filter; 6: blocks in a file of their own
constexpr const char* kLayout = "6";
constexpr const char* kBlockFileKey = "block file";      // its number, when there is one
constexpr std::size_t kMapBytes = std::size_t{1} << 40;  // address space only

// Which combinations may have postings waiting outside the blocks: one bit
// per value of the hash's top 24 bits, set by every add and cleared by a
// fold, so that a lookup skips the waiting postings' B-tree for the other
// combinations (nearly all of them while fewer than a million wait).
constexpr std::size_t kFilterBits = std::size_t{1} << 24;
constexpr const char* kFilterKey = "waiting filter";
std::size_t filter_bit(std::uint32_t hash) { return hash >> 8; }
std::size_t filter_bit(const Posting& p) {
  return filter_bit(
      static_cast<std::uint32_t>(std::uint64_t{p.key} << kResidualBits | p.value >> (64 - kResidualBits)));
}
bool filter_has(const std::uint8_t* filter, std::size_t bit) { return (filter[bit >> 3] >> (bit & 7)) & 1u; }
void filter_set(std::vector<std::uint8_t>& filter, std::size_t bit) {
  filter[bit >> 3] = static_cast<std::uint8_t>(filter[bit >> 3] | 1u << (bit & 7));
}

std::uint32_t bucket_of(std::uint32_t hash) { return hash >> kResidualBits; }
std::uint64_t residual_of(std::uint32_t hash) { return hash & ((1u << kResidualBits) - 1); }
std::uint32_t place_of(std::uint32_t hash) { return hash & ((1u << kPlaceBits) - 1); }
std::uint64_t posting(std::uint32_t hash, std::uint32_t id, std::uint32_t window) {
  return residual_of(hash) << (64 - kResidualBits) | std::uint64_t{id} << kWindowBits | window;
}

// The big-endian form of a posting (the same function turns it back).
std::uint64_t stored(std::uint64_t v) {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return __builtin_bswap64(v);
  return v;
}

// A posting (id << 20 | window) as a hit of a query anchor at `window`:
// (id << 32 | alignment + 2^31), alignments kept non-negative by the bias.
std::uint64_t hit_of(std::uint64_t posting, std::int64_t window) {
  const auto id = static_cast<std::uint32_t>(posting >> kWindowBits);
  const std::int64_t offset = window - static_cast<std::int64_t>(posting & kWindowMask);
  return std::uint64_t{id} << 32 | static_cast<std::uint32_t>(offset + (std::int64_t{1} << 31));
}

MDB_val val_of(const void* data, std::size_t size) { return MDB_val{size, const_cast<void*>(data)}; }

struct Cursor {
  MDB_cursor* cur = nullptr;
  ~Cursor() { mdb_cursor_close(cur); }
};

}  // namespace

struct CandidateIndex::Shared {
  MDB_env* env = nullptr;
  bool writable = false;  // opened for writing: a writer may join
  std::size_t map_bytes = 0;
  std::size_t users = 0;
  std::pair<dev_t, ino_t> folder;
  std::shared_mutex map;                    // held shared by every transaction, alone to remap
  int folder_fd = -1;                       // the folder opened, for its block files
  std::mutex blocks_mutex;                  // guards `blocks`
  std::shared_ptr<const BlockFile> blocks;  // the last one mapped
};

namespace {

// This process's open environments by folder; a user count kept under the
// mutex, so an environment is closed before another of its folder opens.
std::mutex& open_envs_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::pair<dev_t, ino_t>, CandidateIndex::Shared*>& open_envs() {
  static std::map<std::pair<dev_t, ino_t>, CandidateIndex::Shared*> m;
  return m;
}

}  // namespace

CandidateIndex::ReadTxn::~ReadTxn() { mdb_txn_abort(txn); }

CandidateIndex::CandidateIndex(Shared* shared, std::string dir)
    : shared_(shared), env_(shared->env), dir_(std::move(dir)) {}

int CandidateIndex::begin_read(ReadTxn& r) {
  r.hold = std::shared_lock<std::shared_mutex>(shared_->map);
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &r.txn);
  if (rc == MDB_MAP_RESIZED) {
    // A writer grew the file past this reader's map: map all of it, with no
    // other transaction of this process reading the old map.
    r.hold.unlock();
    {
      const std::unique_lock<std::shared_mutex> alone(shared_->map);
      rc = mdb_env_set_mapsize(env_, 0);
    }
    r.hold.lock();
    if (rc == MDB_SUCCESS) rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &r.txn);
  }
  if (rc != MDB_SUCCESS) r.txn = nullptr;
  return rc;
}

Failure CandidateIndex::fail(const std::string& what, int rc) const {
  return Failure{dir_ + ": " + what + ": " + mdb_strerror(rc)};
}

CandidateIndex::CandidateIndex(CandidateIndex&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)),
      env_(std::exchange(other.env_, nullptr)),
      txn_(std::exchange(other.txn_, nullptr)),
      write_hold_(std::move(other.write_hold_)),
      post_(other.post_),
      refs_(other.refs_),
      meta_(other.meta_),
      peaks_(other.peaks_),
      has_peaks_(other.has_peaks_),
      appending_(std::move(other.appending_)),
      written_file_(std::exchange(other.written_file_, 0)),
      replaced_file_(std::exchange(other.replaced_file_, 0)),
      dir_(std::move(other.dir_)),
      hits_(std::move(other.hits_)) {}

CandidateIndex& CandidateIndex::operator=(CandidateIndex&& other) noexcept {
  if (this != &other) {
    abort();
    release();
    shared_ = std::exchange(other.shared_, nullptr);
    env_ = std::exchange(other.env_, nullptr);
    txn_ = std::exchange(other.txn_, nullptr);
    write_hold_ = std::move(other.write_hold_);
    post_ = other.post_;
    refs_ = other.refs_;
    meta_ = other.meta_;
    peaks_ = other.peaks_;
    has_peaks_ = other.has_peaks_;
    appending_ = std::move(other.appending_);
    written_file_ = std::exchange(other.written_file_, 0);
    replaced_file_ = std::exchange(other.replaced_file_, 0);
    dir_ = std::move(other.dir_);
    hits_ = std::move(other.hits_);
  }
  return *this;
}

CandidateIndex::~CandidateIndex() {
  abort();
  release();
}

void CandidateIndex::release() {
  if (shared_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(open_envs_mutex());
  if (--shared_->users == 0) {
    open_envs().erase(shared_->folder);
    mdb_env_close(shared_->env);
    if (shared_->folder_fd >= 0) ::close(shared_->folder_fd);
    delete shared_;
  }
  shared_ = nullptr;
  env_ = nullptr;
}

Result<CandidateIndex> CandidateIndex::open(const std::string& dir, bool write) {
  // A rebuild may put another folder in this one's place while it opens
  // (two adds starting at once) and remove the one it replaced: the folder
  // there then is opened instead.
  for (int attempt = 0;; ++attempt) {
    std::pair<dev_t, ino_t> opened{0, 0};
    Result<CandidateIndex> r = open_folder(dir, write, opened);
    struct stat now {};
    const bool moved = ::stat(dir.c_str(), &now) == 0 && std::make_pair(now.st_dev, now.st_ino) != opened;
    if (!moved || attempt == 8) return r;
  }
}

Result<CandidateIndex> CandidateIndex::open_folder(const std::string& dir, bool write,
                                                   std::pair<dev_t, ino_t>& opened) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (!write) return Failure{dir + ": no candidate index"};
    // Another writer may make it first (two adds starting at once).
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      return Failure{dir + ": cannot create: " + std::strerror(errno)};
    if (::stat(dir.c_str(), &st) != 0) return Failure{dir + ": cannot create: " + std::strerror(errno)};
  }
  if (!S_ISDIR(st.st_mode)) return Failure{dir + ": not a candidate index (not a folder)"};
  // The folder opened once, and everything in it reached through that: a
  // rebuild may put another folder in its place at any time (two adds
  // starting at once), and LMDB's files, the block files and the key of
  // this process's environment must all be the same folder's.
  const int folder_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return Failure{dir + ": cannot open: " + std::strerror(errno)};
  if (::fstat(folder_fd, &st) != 0) {
    const int e = errno;
    ::close(folder_fd);
    return Failure{dir + ": cannot open: " + std::strerror(e)};
  }
  // Without /proc (a bare chroot) LMDB opens the files by the folder's name.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(folder_fd);
  const std::string held = ::access(by_fd.c_str(), F_OK) == 0 ? by_fd : dir;
  const std::lock_guard<std::mutex> lock(open_envs_mutex());
  const std::pair<dev_t, ino_t> folder{st.st_dev, st.st_ino};
  opened = folder;
  if (const auto it = open_envs().find(folder); it != open_envs().end()) {
    ::close(folder_fd);  // the environment there holds the folder already
    Shared* shared = it->second;
    if (write && !shared->writable) return Failure{dir + ": cannot write: opened read-only in this process"};
    if (write && shared->map_bytes < kMapBytes) {
      // A reader mapped the file as it is; a writer needs room to grow.
      const std::unique_lock<std::shared_mutex> alone(shared->map);
      const int rc = mdb_env_set_mapsize(shared->env, kMapBytes);
      if (rc != MDB_SUCCESS) return Failure{dir + ": cannot open: " + mdb_strerror(rc)};
      shared->map_bytes = kMapBytes;
    }
    ++shared->users;
    CandidateIndex idx(shared, dir);
    Result<bool> tables = idx.open_tables(write);
    if (!tables) {
      --shared->users;  // never the last: the other users hold it
      idx.shared_ = nullptr;
      return tables.error();
    }
    return idx;
  }
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != MDB_SUCCESS) {
    ::close(folder_fd);
    return Failure{dir + ": " + mdb_strerror(rc)};
  }
  // Until it opens, the environment is this call's alone.
  auto fail_open = [&](int code) {
    mdb_env_close(env);
    ::close(folder_fd);
    return Failure{dir + ": cannot open: " + mdb_strerror(code)};
  };
  if ((rc = mdb_env_set_maxdbs(env, 5)) != MDB_SUCCESS) return fail_open(rc);
  // A writer reserves address space to grow into; a reader maps only the
  // file as it is (setting up and tearing down a terabyte map costs a fresh
  // process milliseconds), and all of it when a writer grows it meanwhile.
  std::size_t map_bytes = kMapBytes;
  if (!write) {
    struct stat data {};
    map_bytes = ::fstatat(folder_fd, "data.mdb", &data, 0) == 0 ? static_cast<std::size_t>(data.st_size) : 0;
  }
  if (map_bytes != 0 && (rc = mdb_env_set_mapsize(env, map_bytes)) != MDB_SUCCESS) return fail_open(rc);
  // A reader opens the files for writing when it may, so that a writer of
  // this process can join it later. Readers of one environment may be on
  // several threads, each finishing its transaction before starting
  // another: no thread-local reader slots.
  const bool writable =
      write || (::faccessat(folder_fd, ".", W_OK, 0) == 0 && ::faccessat(folder_fd, "data.mdb", W_OK, 0) == 0 &&
                ::faccessat(folder_fd, "lock.mdb", W_OK, 0) == 0);
  const unsigned flags = MDB_NOTLS | MDB_NORDAHEAD | (writable ? 0u : MDB_RDONLY);
  if ((rc = mdb_env_open(env, held.c_str(), flags, 0666)) != MDB_SUCCESS) return fail_open(rc);
  auto* shared = new Shared;
  shared->folder_fd = folder_fd;
  shared->env = env;
  shared->writable = writable;
  shared->map_bytes = map_bytes;
  shared->users = 1;
  shared->folder = folder;
  open_envs()[folder] = shared;
  CandidateIndex idx(shared, dir);
  Result<bool> tables = idx.open_tables(write);
  if (!tables) {
    open_envs().erase(folder);
    mdb_env_close(env);
    ::close(folder_fd);
    delete shared;
    idx.shared_ = nullptr;
    idx.env_ = nullptr;
    return tables.error();
  }
  // Mapped now, the blocks stay readable if a rebuild puts another folder in
  // this one's place and removes it. A file that cannot be mapped is the
  // staleness stale_reason() tells, or the lookups' error.
  ReadTxn r;
  if (idx.begin_read(r) == MDB_SUCCESS) {
    bool missing = false;
    (void)idx.blocks_of(r.txn, missing);
  }
  return idx;
}

Result<bool> CandidateIndex::open_tables(bool create) {
  // The handles outlive the transaction only when it commits, so it is
  // ended here by hand; a reader's holds the map meanwhile.
  ReadTxn r;
  int rc = create ? MDB_SUCCESS : begin_read(r);
  MDB_txn* txn = std::exchange(r.txn, nullptr);
  if (create) {
    r.hold = std::shared_lock<std::shared_mutex>(shared_->map);
    rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  }
  if (rc != MDB_SUCCESS) return fail("cannot read", rc);
  const unsigned c = create ? MDB_CREATE : 0u;
  if ((rc = mdb_dbi_open(txn, "postings", c | MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED, &post_)) != MDB_SUCCESS ||
      (rc = mdb_dbi_open(txn, "references", c | MDB_INTEGERKEY, &refs_)) != MDB_SUCCESS ||
      (rc = mdb_dbi_open(txn, "meta", c, &meta_)) != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    return fail(rc == MDB_NOTFOUND ? "not a candidate index" : "cannot read", rc);
  }
  // An index of an older layout may lack the later table: a reader then
  // finds it made by another version (its layout mark), a writer rebuilds it.
  rc = mdb_dbi_open(txn, "peaks", c | MDB_INTEGERKEY, &peaks_);
  has_peaks_ = rc == MDB_SUCCESS;
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    return fail("cannot read", rc);
  }
  if ((rc = mdb_txn_commit(txn)) != MDB_SUCCESS) return fail("cannot read", rc);
  return true;
}

Result<std::string> CandidateIndex::stale_reason(const std::string& mark) {
  ReadTxn r;
  int rc = begin_read(r);
  if (rc != MDB_SUCCESS) return fail("cannot read", rc);
  auto get = [&](const char* key) -> std::string {
    MDB_val k = val_of(key, std::strlen(key)), v{};
    if (mdb_get(r.txn, meta_, &k, &v) != MDB_SUCCESS) return {};
    return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
  };
  if (get("layout") != kLayout) return std::string("made by another version");
  if (get("rule") != rule_text(kIndexRule)) return std::string("made with other combinations");
  const std::string stored = get("mark");
  if (stored.empty()) return std::string("a change to it was not finished");
  if (stored != mark) return std::string("the library changed since it was indexed");
  bool unreadable = false;
  Result<std::shared_ptr<const BlockFile>> blocks = current_blocks(r, unreadable);
  if (!blocks) {
    if (unreadable) return std::string("its key blocks are missing or damaged");
    return blocks.error();
  }
  return std::string();
}

Result<std::shared_ptr<const BlockFile>> CandidateIndex::current_blocks(ReadTxn& r, bool& unreadable) {
  unreadable = false;
  for (int attempt = 0;; ++attempt) {
    bool missing = false;
    Result<std::shared_ptr<const BlockFile>> blocks = blocks_of(r.txn, missing);
    if (blocks) return blocks;
    if (!missing || attempt == 2) {
      unreadable = true;
      return blocks;
    }
    // Replaced since the transaction began: read in a new one.
    mdb_txn_abort(std::exchange(r.txn, nullptr));
    r.hold.unlock();
    const int rc = begin_read(r);
    if (rc != MDB_SUCCESS) return fail("cannot read", rc);
  }
}

Result<std::uint64_t> CandidateIndex::block_file_of(MDB_txn* txn) {
  MDB_val k = val_of(kBlockFileKey, std::strlen(kBlockFileKey)), v{};
  const int rc = mdb_get(txn, meta_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::uint64_t{0};
  if (rc != MDB_SUCCESS) return fail("cannot read", rc);
  if (v.mv_size != sizeof(std::uint64_t)) return damaged();
  std::uint64_t id;
  std::memcpy(&id, v.mv_data, sizeof id);
  return id;
}

Result<std::shared_ptr<const BlockFile>> CandidateIndex::blocks_of(MDB_txn* txn, bool& missing) {
  missing = false;
  Result<std::uint64_t> id = block_file_of(txn);
  if (!id) return id.error();
  if (id.value() == 0) return std::shared_ptr<const BlockFile>();
  const std::lock_guard<std::mutex> lock(shared_->blocks_mutex);
  if (shared_->blocks && shared_->blocks->id() == id.value()) return shared_->blocks;
  Result<std::shared_ptr<const BlockFile>> opened = BlockFile::open(shared_->folder_fd, dir_, id.value(), &missing);
  if (!opened) return opened.error();
  shared_->blocks = opened.value();  // a user of the one before keeps it until done
  return opened;
}

Result<bool> CandidateIndex::set_block_file(std::uint64_t id) {
  Result<std::uint64_t> old = block_file_of(txn_);
  if (!old) return old.error();
  MDB_val k = val_of(kBlockFileKey, std::strlen(kBlockFileKey)), v = val_of(&id, sizeof id);
  const int rc = id == 0 ? mdb_del(txn_, meta_, &k, nullptr) : mdb_put(txn_, meta_, &k, &v, 0);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail("cannot write", rc);
  // The file this change wrote before, if any, was never used.
  if (written_file_ != 0 && written_file_ != id) remove_block_file(shared_->folder_fd, written_file_);
  if (old.value() != 0 && old.value() != written_file_ && replaced_file_ == 0) replaced_file_ = old.value();
  written_file_ = id;
  return true;
}

void CandidateIndex::remove_stray_block_files(std::uint64_t keep) {
  for (const std::uint64_t id : block_files_in(shared_->folder_fd))
    if (id != keep && id != replaced_file_ && !(appending_ && id == appending_->id()))
      remove_block_file(shared_->folder_fd, id);
}

Result<std::vector<std::uint64_t>> CandidateIndex::posting_counts(const std::vector<Combination>& combos) {
  std::vector<std::uint64_t> out(combos.size(), 0);
  Result<bool> r = each_lookup(combos, [&](std::size_t i, const BlockGroup& g, const std::vector<std::uint64_t>& w) {
    out[i] = g.count + w.size();
  });
  if (!r) return r.error();
  return out;
}

std::vector<std::size_t> CandidateIndex::rarest(const std::vector<std::uint64_t>& counts, std::size_t probes) {
  // A common combination costs many postings and tells little.
  std::vector<std::pair<std::uint64_t, std::size_t>> order;  // (postings, position)
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (counts[i] != 0) order.emplace_back(counts[i], i);
  if (order.size() > probes) {
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(probes), order.end());
    order.resize(probes);
  }
  std::vector<std::size_t> out;
  for (const auto& o : order) out.push_back(o.second);
  return out;
}

Result<bool> CandidateIndex::each_posting(const std::vector<Combination>& combos,
                                          const std::function<void(std::size_t, std::uint64_t)>& take) {
  bool whole = true;
  Result<bool> r = each_lookup(combos, [&](std::size_t i, const BlockGroup& g, const std::vector<std::uint64_t>& w) {
    whole = whole && each_in_group(g, [&](std::uint64_t p) { take(i, p); });
    for (const std::uint64_t p : w) take(i, p);
  });
  if (r && !whole) return damaged();
  return r;
}

Failure CandidateIndex::damaged() const { return Failure{dir_ + ": damaged postings; reindex"}; }

Result<bool> CandidateIndex::each_lookup(
    const std::vector<Combination>& combos,
    const std::function<void(std::size_t, const BlockGroup&, const std::vector<std::uint64_t>&)>& visit,
    const std::function<Result<bool>()>& before_end) {
  ReadTxn r;
  int rc = begin_read(r);
  if (rc != MDB_SUCCESS) return fail("cannot read", rc);
  bool unreadable = false;
  Result<std::shared_ptr<const BlockFile>> current = current_blocks(r, unreadable);
  if (!current) return current.error();
  const std::shared_ptr<const BlockFile> blocks = std::move(current).value();
  Cursor c;
  if ((rc = mdb_cursor_open(r.txn, post_, &c.cur)) != MDB_SUCCESS) return fail("cannot read", rc);
  MDB_stat recent{};
  if ((rc = mdb_stat(r.txn, post_, &recent)) != MDB_SUCCESS) return fail("cannot read", rc);
  const std::uint8_t* filter = nullptr;  // none: every combination may have postings waiting
  if (recent.ms_entries != 0) {
    MDB_val fk = val_of(kFilterKey, std::strlen(kFilterKey)), fv{};
    rc = mdb_get(r.txn, meta_, &fk, &fv);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail("cannot read", rc);
    if (rc == MDB_SUCCESS && fv.mv_size == kFilterBits / 8) filter = static_cast<const std::uint8_t*>(fv.mv_data);
  }
  // Looked up in hash order, so that neighbouring lookups share pages (a
  // long signature's are thousands), then visited in the caller's order.
  const std::size_t n = combos.size();
  order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) order_[i] = {combos[i].hash, i};
  std::sort(order_.begin(), order_.end());
  groups_.assign(n, BlockGroup{});
  waiting_span_.assign(n, {0, 0});
  flat_waiting_.clear();
  // The blocks' groups, a run of lookups at a time: each step's reads
  // depend on the one before, so the lines every lookup of the run needs
  // next are asked for together and arrive together, and the walk then
  // finds them cached. The same reads as one lookup after another.
  if (blocks) {
    constexpr std::size_t kRun = 32;
    const std::uint8_t* data[kRun];
    std::size_t len[kRun];
    const auto each = [&](std::size_t from, std::size_t to, const auto& step) {
      for (std::size_t j = from; j < to; ++j) step(j - from, order_[j].first);
    };
    for (std::size_t from = 0; from < n; from += kRun) {
      const std::size_t to = std::min(n, from + kRun);
      each(from, to,
           [&](std::size_t, std::uint32_t hash) { __builtin_prefetch(blocks->entry_of(block_of(bucket_of(hash)))); });
      bool whole = true;
      each(from, to, [&](std::size_t k, std::uint32_t hash) {
        whole = blocks->block(block_of(bucket_of(hash)), data[k], len[k]) && whole;
        if (len[k] != 0) __builtin_prefetch(data[k]);
      });
      if (!whole) return damaged();
      each(from, to, [&](std::size_t k, std::uint32_t hash) {
        if (len[k] == 0) return;
        if (const std::uint8_t* e = section_table_end(data[k], len[k])) __builtin_prefetch(e);
        if (const std::uint8_t* e = section_entry(data[k], len[k], place_of(hash))) __builtin_prefetch(e);
      });
      each(from, to, [&](std::size_t k, std::uint32_t hash) {
        if (len[k] == 0) return;
        if (const std::uint8_t* s = section_start(data[k], len[k], place_of(hash))) __builtin_prefetch(s);
      });
      for (std::size_t j = from; j < to; ++j) {
        const std::size_t k = j - from;
        if (len[k] != 0 && !find_group(data[k], len[k], place_of(order_[j].first), groups_[order_[j].second]))
          return damaged();
      }
    }
  }
  for (const auto& [hash, i] : order_) {
    std::uint32_t b = bucket_of(hash);
    if (recent.ms_entries != 0 && (filter == nullptr || filter_has(filter, filter_bit(hash)))) {
      const std::size_t from = flat_waiting_.size();
      std::uint64_t lo = stored(residual_of(hash) << (64 - kResidualBits));
      MDB_val k = val_of(&b, sizeof b), v = val_of(&lo, sizeof lo);
      rc = mdb_cursor_get(c.cur, &k, &v, MDB_GET_BOTH_RANGE);
      while (rc == MDB_SUCCESS) {
        std::uint64_t p;
        std::memcpy(&p, v.mv_data, sizeof p);
        p = stored(p);
        if ((p >> (64 - kResidualBits)) != residual_of(hash)) break;
        flat_waiting_.push_back(p & kPostingMask);
        rc = mdb_cursor_get(c.cur, &k, &v, MDB_NEXT_DUP);
      }
      if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail("cannot read", rc);
      waiting_span_[i] = {from, flat_waiting_.size() - from};
    }
  }
  for (std::size_t i = 0; visit && i < n; ++i) {
    const auto first = flat_waiting_.begin() + static_cast<std::ptrdiff_t>(waiting_span_[i].first);
    waiting_.assign(first, first + static_cast<std::ptrdiff_t>(waiting_span_[i].second));
    visit(i, groups_[i], waiting_);
  }
  return before_end ? before_end() : Result<bool>(true);
}

Result<std::vector<std::vector<std::uint64_t>>> CandidateIndex::postings(const std::vector<Combination>& combos) {
  std::vector<std::vector<std::uint64_t>> out(combos.size());
  Result<bool> r = each_posting(combos, [&](std::size_t i, std::uint64_t p) { out[i].push_back(p); });
  if (!r) return r.error();
  return out;
}

void CandidateIndex::add_hits(const std::vector<std::uint64_t>& postings, std::int64_t window,
                              std::vector<std::uint64_t>& hits) {
  for (const std::uint64_t p : postings) hits.push_back(hit_of(p, window));
}

namespace {

// A reference's best alignment among its hits' alignments, sorted (biased
// by 2^31): the one whose hits with its two neighbours' are most, the
// lowest of equals. One pass over the runs of equal alignments, each run's
// total known once the run after it is.
CandidateHit best_alignment(std::uint64_t id, const std::uint32_t* sorted, std::size_t n) {
  CandidateHit best{static_cast<std::int64_t>(id), 0, 0};
  std::int64_t before = 0, at = 0;  // the previous run's alignment and the current one's
  std::uint32_t before_count = 0, at_count = 0;
  for (std::size_t j = 0; j <= n;) {
    std::size_t k = j;
    while (k < n && sorted[k] == sorted[j]) ++k;
    const bool last = j == n;
    const std::int64_t next = last ? 0 : static_cast<std::int64_t>(sorted[j]);
    const auto next_count = static_cast<std::uint32_t>(k - j);
    if (at_count != 0) {
      std::uint32_t c = at_count;
      if (before_count != 0 && before == at - 1) c += before_count;
      if (!last && next == at + 1) c += next_count;
      if (c > best.hits) best = {best.id, at - (std::int64_t{1} << 31), c};
    }
    before = at, before_count = at_count;
    at = next, at_count = next_count;
    if (last) break;
    j = k;
  }
  return best;
}

}  // namespace

void CandidateIndex::rank_into(std::vector<std::uint64_t>& hits, std::size_t ranked, RankScratch& scratch,
                               std::vector<CandidateHit>& out) {
  const auto by_rank = [](const CandidateHit& a, const CandidateHit& b) {
    return a.hits != b.hits ? a.hits > b.hits : a.id < b.id;
  };
  std::uint64_t top = 0;
  for (const std::uint64_t h : hits) top = std::max(top, h >> 32);
  if (hits.empty() || top >= 4 * hits.size() + (std::uint64_t{1} << 20)) {
    // Ids spread far apart: the hits sorted whole, then each reference's run.
    out.clear();
    std::vector<std::uint64_t> spare;
    sort_hits(hits, spare);
    std::vector<std::uint32_t> alignments;
    for (std::size_t i = 0; i < hits.size();) {
      const std::uint64_t id = hits[i] >> 32;
      alignments.clear();
      for (; i < hits.size() && (hits[i] >> 32) == id; ++i) alignments.push_back(static_cast<std::uint32_t>(hits[i]));
      out.push_back(best_alignment(id, alignments.data(), alignments.size()));
    }
    const auto mid = out.begin() + static_cast<std::ptrdiff_t>(std::min(ranked, out.size()));
    std::partial_sort(out.begin(), mid, out.end(), by_rank);
    return;
  }
  // A library's ids run from 1 up. Most references a query hits are hit
  // once, and rank with one hit below every reference with more: per id its
  // count and first alignment, so that only the ids hit more than once are
  // grouped, sorted and ranked in full, in time that follows the hits rather
  // than the ids.
  RankScratch& s = scratch;
  if (s.count.size() <= top) s.count.resize(top + 1, 0);
  if (s.first.size() <= top) s.first.resize(top + 1);
  std::uint32_t* const count = s.count.data();
  std::uint32_t* const first = s.first.data();  // the first alignment, then the fill position
  s.touched.clear();
  for (const std::uint64_t h : hits) {
    const std::uint64_t id = h >> 32;
    if (count[id]++ == 0) {
      first[id] = static_cast<std::uint32_t>(h);
      s.touched.push_back(static_cast<std::uint32_t>(id));
    }
  }
  std::vector<CandidateHit>& more = out;  // best alignments of more than one hit; then all
  more.clear();
  more.reserve(s.touched.size());
  s.once.resize(s.touched.size());  // and of one: at most one per reference
  std::size_t ones = 0;
  s.many.clear();  // the ids hit more than once
  s.start.assign(1, 0);
  for (const std::uint32_t id : s.touched) {
    if (count[id] == 1) {
      s.once[ones++] = CandidateHit{id, std::int64_t{first[id]} - (std::int64_t{1} << 31), 1};
    } else {
      s.many.push_back(id);
      first[id] = static_cast<std::uint32_t>(s.start.back());
      s.start.push_back(s.start.back() + count[id]);
    }
  }
  s.alignments.resize(s.start.back());
  for (const std::uint64_t h : hits) {
    const std::uint64_t id = h >> 32;
    if (count[id] > 1) s.alignments[first[id]++] = static_cast<std::uint32_t>(h);
  }
  for (const std::uint32_t id : s.touched) count[id] = 0;
  for (std::size_t k = 0; k < s.many.size(); ++k) {
    std::uint32_t* const at = s.alignments.data() + s.start[k];
    const std::size_t n = s.start[k + 1] - s.start[k];
    std::sort(at, at + n);
    const CandidateHit best = best_alignment(s.many[k], at, n);
    if (best.hits > 1) {
      more.push_back(best);
    } else {
      s.once[ones++] = best;  // hits far apart are one each
    }
  }
  s.once.resize(ones);
  // Those with more hits first, ranked; then those with one, the lowest ids
  // first as far as the ranking reaches.
  const std::size_t in_more = std::min(ranked, more.size());
  std::partial_sort(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(in_more), more.end(), by_rank);
  if (in_more == more.size()) {
    const std::size_t in_once = std::min(ranked - in_more, s.once.size());
    std::partial_sort(s.once.begin(), s.once.begin() + static_cast<std::ptrdiff_t>(in_once), s.once.end(), by_rank);
  }
  more.insert(more.end(), s.once.begin(), s.once.end());
}

std::vector<CandidateHit> CandidateIndex::rank(std::vector<std::uint64_t>& hits, std::size_t ranked) {
  RankScratch scratch;
  std::vector<CandidateHit> out;
  rank_into(hits, ranked, scratch, out);
  return out;
}

Result<std::vector<CandidateHit>> CandidateIndex::candidates(const std::vector<Combination>& query,
                                                             std::size_t ranked) {
  std::vector<CandidateHit> out;
  Result<bool> r = candidates(query, ranked, out);
  if (!r) return r.error();
  return out;
}

Result<bool> CandidateIndex::candidates(const std::vector<Combination>& query, std::size_t ranked,
                                        std::vector<CandidateHit>& out) {
  // One lookup per combination; its block group is read in place and its
  // waiting postings where each_lookup keeps them, while the transaction
  // lasts.
  hits_.clear();
  Result<bool> r = each_lookup(query, nullptr, [&]() -> Result<bool> {
    counts_.resize(query.size());
    for (std::size_t i = 0; i < query.size(); ++i) counts_[i] = groups_[i].count + waiting_span_[i].second;
    // (id, alignment) of every hit of the rarest as one sortable word, in
    // storage sized once: growing it would copy and fault in pages.
    const std::vector<std::size_t> probes = rarest(counts_, kProbes);
    std::size_t total = 0;
    for (const std::size_t i : probes) total += counts_[i];
    hits_.reserve(total);
    for (const std::size_t i : probes) {
      const std::int64_t window = query[i].window;
      if (!each_in_group(groups_[i], [&](std::uint64_t p) { hits_.push_back(hit_of(p, window)); })) return damaged();
      const auto [from, count] = waiting_span_[i];
      for (std::size_t j = from; j < from + count; ++j) hits_.push_back(hit_of(flat_waiting_[j], window));
    }
    return true;
  });
  if (!r) return r.error();
  rank_into(hits_, ranked, rank_, out);
  return true;
}

Result<std::vector<bool>> CandidateIndex::stored_peaks(const std::vector<std::int64_t>& ids,
                                                       std::vector<peaks::Signature>& into) {
  // A writer reads its own transaction's state (a rebuild, the peaks it filed).
  ReadTxn own;
  int rc = txn_ != nullptr ? MDB_SUCCESS : begin_read(own);
  if (rc != MDB_SUCCESS) return fail("cannot read", rc);
  MDB_txn* const txn = txn_ != nullptr ? txn_ : own.txn;
  std::vector<bool> found(ids.size(), false);
  if (into.size() < ids.size()) into.resize(ids.size());
  for (std::size_t i = 0; has_peaks_ && i < ids.size(); ++i) {
    if (ids[i] < 0 || ids[i] > 0xffffffffLL) continue;
    const auto rid = static_cast<std::uint32_t>(ids[i]);
    MDB_val k = val_of(&rid, sizeof rid), v{};
    rc = mdb_get(txn, peaks_, &k, &v);
    if (rc == MDB_NOTFOUND) continue;
    if (rc != MDB_SUCCESS) return fail("cannot read", rc);
    Result<bool> got = unpack_peaks_into(static_cast<const std::uint8_t*>(v.mv_data), v.mv_size, into[i]);
    if (!got) return Failure{dir_ + ": reference " + std::to_string(ids[i]) + ": " + got.error().text};
    found[i] = true;
  }
  return found;
}

Result<std::vector<std::int64_t>> CandidateIndex::ids() {
  ReadTxn r;
  int rc = begin_read(r);
  if (rc != MDB_SUCCESS) return fail("cannot read", rc);
  Cursor c;
  if ((rc = mdb_cursor_open(r.txn, refs_, &c.cur)) != MDB_SUCCESS) return fail("cannot read", rc);
  std::vector<std::int64_t> out;
  MDB_val k{}, v{};
  for (rc = mdb_cursor_get(c.cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS; rc = mdb_cursor_get(c.cur, &k, &v, MDB_NEXT)) {
    std::uint32_t id;
    std::memcpy(&id, k.mv_data, sizeof id);
    out.push_back(id);
  }
  if (rc != MDB_NOTFOUND) return fail("cannot read", rc);
  return out;
}

Result<CandidateIndexStats> CandidateIndex::stats() {
  ReadTxn r;
  int rc = begin_read(r);
  if (rc != MDB_SUCCESS) return fail("cannot read", rc);
  MDB_stat ps{}, rs{};
  if ((rc = mdb_stat(r.txn, post_, &ps)) != MDB_SUCCESS || (rc = mdb_stat(r.txn, refs_, &rs)) != MDB_SUCCESS)
    return fail("cannot read", rc);
  Result<std::uint64_t> in_blocks = blocked(r.txn);
  if (!in_blocks) return in_blocks.error();
  Result<std::optional<std::uint64_t>> windows = recorded_windows(r.txn);
  if (!windows) return windows.error();
  CandidateIndexStats s;
  s.windows = windows.value();
  s.references = rs.ms_entries;
  s.waiting = ps.ms_entries;
  s.postings = ps.ms_entries + in_blocks.value();
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(std::filesystem::path(dir_) / "data.mdb", ec);
  s.file_bytes = ec ? 0 : bytes;
  Result<std::uint64_t> file = block_file_of(r.txn);
  if (!file) return file.error();
  if (file.value() != 0) s.file_bytes += block_file_bytes(shared_->folder_fd, file.value());
  return s;
}

// ---- Changes ---------------------------------------------------------------

Result<bool> CandidateIndex::begin() {
  abort();
  if (!shared_->writable) return Failure{dir_ + ": cannot write: opened read-only"};
  write_hold_ = std::shared_lock<std::shared_mutex>(shared_->map);
  const int rc = mdb_txn_begin(env_, nullptr, 0, &txn_);
  if (rc != MDB_SUCCESS) {
    txn_ = nullptr;
    write_hold_ = {};
    return fail("cannot write", rc);
  }
  return true;
}

void CandidateIndex::abort() {
  if (txn_ != nullptr) mdb_txn_abort(std::exchange(txn_, nullptr));
  write_hold_ = {};
  filter_.clear();
  if (written_file_ != 0) remove_block_file(shared_->folder_fd, written_file_);
  written_file_ = replaced_file_ = 0;
}

Result<bool> CandidateIndex::commit() {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  if (!filter_.empty()) {  // the adds' filter, written once for the transaction
    MDB_val k = val_of(kFilterKey, std::strlen(kFilterKey)), v = val_of(filter_.data(), filter_.size());
    const int rc = mdb_put(txn_, meta_, &k, &v, 0);
    filter_.clear();
    if (rc != MDB_SUCCESS) {
      abort();
      return fail("cannot write", rc);
    }
  }
  if (written_file_ != 0 || replaced_file_ != 0) {
    // While this is the only writer: files of changes that never
    // committed (a crash in a fold) go with the one this replaces.
    Result<std::uint64_t> kept = block_file_of(txn_);
    if (!kept) {
      abort();
      return kept.error();
    }
    remove_stray_block_files(kept.value());
  }
  const int rc = mdb_txn_commit(std::exchange(txn_, nullptr));
  write_hold_ = {};
  if (rc != MDB_SUCCESS) {
    abort();  // removes the file the change wrote
    return fail("cannot commit", rc);
  }
  // Readers that mapped it keep it until they let go.
  if (replaced_file_ != 0) remove_block_file(shared_->folder_fd, replaced_file_);
  written_file_ = replaced_file_ = 0;
  return true;
}

std::size_t CandidateIndex::postings_in(std::int64_t id, const peaks::Signature& sig, std::uint32_t lo,
                                        std::uint32_t hi, std::vector<Posting>& out) {
  if (id < 0 || id > 0xffffffffLL) return 0;
  const auto rid = static_cast<std::uint32_t>(id);
  const std::size_t before = out.size();
  for (const Combination& c : peak_combinations(sig)) {
    // Windows past 2^20 (13.5 hours in) are not indexed; the rescoring
    // still sees the whole signature.
    if (c.window > kWindowMask) continue;
    const std::uint32_t key = bucket_of(c.hash);
    if (key >= lo && key < hi) out.push_back({key, posting(c.hash, rid, c.window)});
  }
  return out.size() - before;
}

std::vector<Posting> CandidateIndex::postings_of(std::int64_t id, const peaks::Signature& sig) {
  std::vector<Posting> out;
  postings_in(id, sig, 0, kKeys, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<bool> CandidateIndex::add(std::int64_t id, const peaks::Signature& sig) {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  if (id < 0 || id > 0xffffffffLL) return Failure{dir_ + ": reference id " + std::to_string(id) + " out of range"};
  const std::vector<Posting> entries = postings_of(id, sig);
  Result<bool> loaded = load_filter();
  if (!loaded) return loaded;
  // In key order the B-tree pages are visited once each.
  Cursor cur;
  int rc = mdb_cursor_open(txn_, post_, &cur.cur);
  if (rc != MDB_SUCCESS) return fail("cannot write", rc);
  for (const Posting& p : entries) {
    filter_set(filter_, filter_bit(p));
    std::uint32_t key = p.key;
    std::uint64_t value = stored(p.value);
    MDB_val k = val_of(&key, sizeof key), v = val_of(&value, sizeof value);
    rc = mdb_cursor_put(cur.cur, &k, &v, MDB_NODUPDATA);
    if (rc != MDB_SUCCESS && rc != MDB_KEYEXIST) return fail("cannot write", rc);
  }
  Result<bool> listed = list_reference(id, entries.size());
  if (!listed) return listed;
  return put_peaks(id, sig, false);
}

Result<bool> CandidateIndex::load_filter() {
  if (!filter_.empty()) return true;
  filter_.assign(kFilterBits / 8, 0);
  MDB_val k = val_of(kFilterKey, std::strlen(kFilterKey)), v{};
  int rc = mdb_get(txn_, meta_, &k, &v);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail("cannot write", rc);
  if (rc == MDB_SUCCESS && v.mv_size == filter_.size()) {
    std::memcpy(filter_.data(), v.mv_data, v.mv_size);
    return true;
  }
  // None kept (or not of this size): made from the postings waiting, if any.
  Cursor c;
  if ((rc = mdb_cursor_open(txn_, post_, &c.cur)) != MDB_SUCCESS) return fail("cannot write", rc);
  MDB_val pk{}, pv{};
  for (rc = mdb_cursor_get(c.cur, &pk, &pv, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(c.cur, &pk, &pv, MDB_NEXT)) {
    Posting p{};
    std::memcpy(&p.key, pk.mv_data, sizeof p.key);
    std::memcpy(&p.value, pv.mv_data, sizeof p.value);
    p.value = stored(p.value);
    filter_set(filter_, filter_bit(p));
  }
  if (rc != MDB_NOTFOUND) return fail("cannot write", rc);
  return true;
}

Result<bool> CandidateIndex::put_peaks(std::int64_t id, const peaks::Signature& sig, bool append) {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  if (id < 0 || id > 0xffffffffLL) return Failure{dir_ + ": reference id " + std::to_string(id) + " out of range"};
  const auto rid = static_cast<std::uint32_t>(id);
  Result<std::optional<std::uint64_t>> total = recorded_windows(txn_);
  if (!total) return total.error();
  if (total.value()) {
    std::uint64_t windows = *total.value();
    if (!append) {  // peaks filed before under the same id are replaced
      Result<bool> taken = take_out_windows(rid, windows);
      if (!taken) return taken;
    }
    Result<bool> kept = record_windows(windows + sig.frames);
    if (!kept) return kept;
  }
  const std::vector<std::uint8_t> packed = pack_peaks(sig);
  MDB_val k = val_of(&rid, sizeof rid), v = val_of(packed.data(), packed.size());
  const int rc = mdb_put(txn_, peaks_, &k, &v, append ? MDB_APPEND : 0u);
  if (rc != MDB_SUCCESS) return fail("cannot write", rc);
  return true;
}

Result<std::optional<std::uint64_t>> CandidateIndex::recorded_windows(MDB_txn* txn) {
  MDB_val k = val_of("windows", 7), v{};
  const int rc = mdb_get(txn, meta_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::uint64_t>();
  if (rc != MDB_SUCCESS) return fail("cannot read", rc);
  if (v.mv_size != sizeof(std::uint64_t)) return Failure{dir_ + ": damaged window total; reindex"};
  std::uint64_t n;
  std::memcpy(&n, v.mv_data, sizeof n);
  return std::optional<std::uint64_t>(n);
}

Result<bool> CandidateIndex::record_windows(std::uint64_t windows) {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  MDB_val k = val_of("windows", 7), v = val_of(&windows, sizeof windows);
  const int rc = mdb_put(txn_, meta_, &k, &v, 0);
  if (rc != MDB_SUCCESS) return fail("cannot write", rc);
  return true;
}

Result<bool> CandidateIndex::take_out_windows(std::uint32_t rid, std::uint64_t& windows) {
  MDB_val k = val_of(&rid, sizeof rid), v{};
  const int rc = mdb_get(txn_, peaks_, &k, &v);
  if (rc == MDB_NOTFOUND) return true;
  if (rc != MDB_SUCCESS) return fail("cannot write", rc);
  Result<std::uint32_t> filed = packed_windows(static_cast<const std::uint8_t*>(v.mv_data), v.mv_size);
  if (!filed) return Failure{dir_ + ": reference " + std::to_string(rid) + ": " + filed.error().text};
  windows -= std::min<std::uint64_t>(windows, filed.value());
  return true;
}

Result<bool> CandidateIndex::append(const std::vector<Posting>& sorted) {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  // A call never ends inside a block: a rebuild's ranges never split a key,
  // and a block is one key (posting_blocks.hpp). The writer refuses a block
  // filed twice.
  static_assert(kBlockKeyBits == 0, "a block of several keys can span two calls");
  static_assert((kKeys >> kBlockKeyBits) == kFileBlocks, "a block file holds every block");
  if (!appending_ && !sorted.empty()) {
    Result<std::unique_ptr<BlockFileWriter>> w = BlockFileWriter::create(shared_->folder_fd, dir_);
    if (!w) return w.error();
    appending_ = std::move(w).value();
  }
  std::vector<Posting> run;
  std::vector<std::uint8_t> bytes;
  std::int64_t filed = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    std::uint32_t block = block_of(sorted[i].key);
    run.clear();
    for (; i < sorted.size() && block_of(sorted[i].key) == block; ++i)
      if (run.empty() || !(run.back() == sorted[i])) run.push_back(sorted[i]);
    bytes.clear();
    encode_block(run.data(), run.size(), bytes);
    Result<bool> added = appending_->add(block, bytes.data(), bytes.size());
    if (!added) return added;
    filed += static_cast<std::int64_t>(run.size());
  }
  return count_blocked(filed);
}

Result<bool> CandidateIndex::finish_append() {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  if (!appending_) return true;  // nothing appended: no blocks
  Result<bool> r = appending_->finish();
  if (!r) return r;
  const std::uint64_t id = appending_->id();
  appending_.reset();
  return set_block_file(id);
}

Result<std::uint64_t> CandidateIndex::blocked(MDB_txn* txn) {
  MDB_val k = val_of("blocked", 7), v{};
  const int rc = mdb_get(txn, meta_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::uint64_t{0};
  if (rc != MDB_SUCCESS || v.mv_size != sizeof(std::uint64_t)) return fail("cannot read", rc);
  std::uint64_t n;
  std::memcpy(&n, v.mv_data, sizeof n);
  return n;
}

Result<bool> CandidateIndex::count_blocked(std::int64_t change) {
  Result<std::uint64_t> n = blocked(txn_);
  if (!n) return n.error();
  std::uint64_t now = n.value() + static_cast<std::uint64_t>(change);  // wraps back for a negative change
  MDB_val k = val_of("blocked", 7), v = val_of(&now, sizeof now);
  const int rc = mdb_put(txn_, meta_, &k, &v, 0);
  if (rc != MDB_SUCCESS) return fail("cannot write", rc);
  return true;
}

Result<bool> CandidateIndex::fold() {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  MDB_stat waiting{};
  int rc = mdb_stat(txn_, post_, &waiting);
  if (rc != MDB_SUCCESS) return fail("cannot write", rc);
  if (waiting.ms_entries == 0) return true;
  // The references listed: the postings of others (removed) are dropped
  // from every block this rewrites.
  std::vector<std::uint32_t> live;
  Cursor refs;
  if ((rc = mdb_cursor_open(txn_, refs_, &refs.cur)) != MDB_SUCCESS) return fail("cannot write", rc);
  MDB_val k{}, v{};
  for (rc = mdb_cursor_get(refs.cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(refs.cur, &k, &v, MDB_NEXT)) {
    std::uint32_t id;
    std::memcpy(&id, k.mv_data, sizeof id);
    live.push_back(id);
  }
  if (rc != MDB_NOTFOUND) return fail("cannot write", rc);
  auto listed = [&](std::uint64_t value) {
    const auto id = static_cast<std::uint32_t>((value & kPostingMask) >> kWindowBits);
    return std::binary_search(live.begin(), live.end(), id);
  };
  Result<std::uint64_t> old_id = block_file_of(txn_);
  if (!old_id) return old_id.error();
  std::shared_ptr<const BlockFile> old;
  if (old_id.value() != 0) {
    Result<std::shared_ptr<const BlockFile>> o = BlockFile::open(shared_->folder_fd, dir_, old_id.value());
    if (!o) return o.error();
    old = std::move(o).value();
  }
  Result<std::unique_ptr<BlockFileWriter>> made = BlockFileWriter::create(shared_->folder_fd, dir_);
  if (!made) return made.error();
  BlockFileWriter& out = *made.value();
  // Block by block in order: one with waiting postings is read, merged
  // with them and written anew, the others are copied as they are.
  Cursor recent;
  if ((rc = mdb_cursor_open(txn_, post_, &recent.cur)) != MDB_SUCCESS) return fail("cannot write", rc);
  rc = mdb_cursor_get(recent.cur, &k, &v, MDB_FIRST);
  std::vector<Posting> values, merged;
  std::vector<std::uint8_t> bytes;
  std::int64_t change = 0;
  for (std::uint32_t block = 0; block < kFileBlocks; ++block) {
    values.clear();
    while (rc == MDB_SUCCESS) {
      std::uint32_t key;
      std::memcpy(&key, k.mv_data, sizeof key);
      if (block_of(key) != block) break;
      std::uint64_t p;
      std::memcpy(&p, v.mv_data, sizeof p);
      values.push_back({key, stored(p)});
      rc = mdb_cursor_get(recent.cur, &k, &v, MDB_NEXT);
    }
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail("cannot write", rc);
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    if (old && !old->block(block, data, len)) return damaged();
    Result<bool> added = true;
    if (values.empty()) {
      if (len != 0) added = out.add(block, data, len);
    } else {
      const std::size_t before = values.size();
      if (len != 0 && !decode_block(data, len, block, values))
        return Failure{dir_ + ": damaged postings under block " + std::to_string(block) + "; reindex"};
      const std::size_t kept = values.size() - before;
      std::sort(values.begin(), values.end());
      merged.clear();
      for (const Posting& x : values)
        if ((merged.empty() || !(merged.back() == x)) && listed(x.value)) merged.push_back(x);
      change += static_cast<std::int64_t>(merged.size()) - static_cast<std::int64_t>(kept);
      if (!merged.empty()) {
        bytes.clear();
        encode_block(merged.data(), merged.size(), bytes);
        added = out.add(block, bytes.data(), bytes.size());
      }
    }
    if (!added) return added;
  }
  if (rc == MDB_SUCCESS) return damaged();  // a key past the last block
  Result<bool> r = out.finish();
  if (!r) return r;
  // Every waiting posting is in the new file now.
  if ((rc = mdb_drop(txn_, post_, 0)) != MDB_SUCCESS) return fail("cannot write", rc);
  filter_.clear();
  MDB_val fk = val_of(kFilterKey, std::strlen(kFilterKey));
  rc = mdb_del(txn_, meta_, &fk, nullptr);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail("cannot write", rc);
  if (!(r = count_blocked(change))) return r;
  return set_block_file(out.id());
}

Result<bool> CandidateIndex::list_reference(std::int64_t id, std::uint64_t postings) {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  if (id < 0 || id > 0xffffffffLL) return Failure{dir_ + ": reference id " + std::to_string(id) + " out of range"};
  const auto rid = static_cast<std::uint32_t>(id);
  MDB_val k = val_of(&rid, sizeof rid), v = val_of(&postings, sizeof postings);
  const int rc = mdb_put(txn_, refs_, &k, &v, 0);
  if (rc != MDB_SUCCESS) return fail("cannot write", rc);
  return true;
}

Result<bool> CandidateIndex::forget(std::int64_t id) {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  if (id < 0 || id > 0xffffffffLL) return true;
  const auto rid = static_cast<std::uint32_t>(id);
  Result<std::optional<std::uint64_t>> total = recorded_windows(txn_);
  if (!total) return total.error();
  if (total.value()) {
    std::uint64_t windows = *total.value();
    Result<bool> taken = take_out_windows(rid, windows);
    if (taken) taken = record_windows(windows);
    if (!taken) return taken;
  }
  MDB_val k = val_of(&rid, sizeof rid);
  int rc = mdb_del(txn_, refs_, &k, nullptr);
  if (rc == MDB_SUCCESS || rc == MDB_NOTFOUND) rc = mdb_del(txn_, peaks_, &k, nullptr);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail("cannot write", rc);
  return true;
}

Result<bool> CandidateIndex::clear() {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  appending_.reset();
  Result<bool> unfiled = set_block_file(0);  // the old file goes once this commits
  if (!unfiled) return unfiled;
  int rc;
  if ((rc = mdb_drop(txn_, post_, 0)) != MDB_SUCCESS || (rc = mdb_drop(txn_, refs_, 0)) != MDB_SUCCESS ||
      (rc = mdb_drop(txn_, meta_, 0)) != MDB_SUCCESS || (rc = mdb_drop(txn_, peaks_, 0)) != MDB_SUCCESS)
    return fail("cannot write", rc);
  filter_.clear();
  const std::string rule = rule_text(kIndexRule);
  MDB_val lk = val_of("layout", 6), lv = val_of(kLayout, std::strlen(kLayout));
  MDB_val rk = val_of("rule", 4), rv = val_of(rule.data(), rule.size());
  if ((rc = mdb_put(txn_, meta_, &lk, &lv, 0)) != MDB_SUCCESS ||
      (rc = mdb_put(txn_, meta_, &rk, &rv, 0)) != MDB_SUCCESS)
    return fail("cannot write", rc);
  return record_windows(0);
}

Result<bool> CandidateIndex::set_mark(const std::string& mark) {
  if (txn_ == nullptr) return Failure{dir_ + ": no change begun"};
  MDB_val k = val_of("mark", 4), v = val_of(mark.data(), mark.size());
  const int rc = mark.empty() ? mdb_del(txn_, meta_, &k, nullptr) : mdb_put(txn_, meta_, &k, &v, 0);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return fail("cannot write", rc);
  return true;
}

}  // namespace vesk::tool
