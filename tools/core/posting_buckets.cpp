// SPDX-License-Identifier: MIT
#include "posting_buckets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vesk::tool {
namespace {

// A bucket file is a stream of 64-bit words: for each reference, a header
// (postings << 32 | id), then its postings as (key << 32 | residual << 20 |
// window). The id is written once, not per posting, so a posting takes
// eight bytes.
constexpr unsigned kIdShift = kWindowBits;
constexpr std::uint64_t kWindowMask = (std::uint64_t{1} << kWindowBits) - 1;
constexpr std::size_t kPendingWords = std::size_t{1} << 15;  // 256 KiB per bucket before a write
constexpr std::size_t kReadWords = std::size_t{1} << 19;     // 4 MiB per read

std::uint64_t word_of(const Posting& p) {
  const std::uint64_t residual = p.value >> (64 - kResidualBits);
  return std::uint64_t{p.key} << 32 | residual << kWindowBits | (p.value & kWindowMask);
}

Posting posting_of(std::uint64_t word, std::uint64_t id) {
  const std::uint64_t low = word & 0xffffffffu;
  return {static_cast<std::uint32_t>(word >> 32),
          (low >> kWindowBits) << (64 - kResidualBits) | id << kIdShift | (low & kWindowMask)};
}

// Each key's postings, already placed together by key, sorted; `start[k]`
// is where key lo + k begins, start.back() the end.
void sort_each_key(std::vector<Posting>& sorted, const std::vector<std::size_t>& start) {
  for (std::size_t k = 0; k + 1 < start.size(); ++k)
    std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(start[k]),
              sorted.begin() + static_cast<std::ptrdiff_t>(start[k + 1]));
}

// A temporary file in `dir` that has no name from the start, or, where the
// file system cannot make one, loses its name at once.
int nameless_file(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = dir + "/.postings-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

void sort_by_key(const std::vector<Posting>& batch, std::uint32_t lo, std::uint32_t hi, std::vector<Posting>& sorted) {
  // Placed by key (a counting sort), then each key's few postings sorted.
  std::vector<std::size_t> start(hi - lo + 1, 0);
  for (const Posting& p : batch)
    if (p.key >= lo && p.key < hi) ++start[p.key - lo + 1];
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  sorted.resize(start.back());
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (const Posting& p : batch)
      if (p.key >= lo && p.key < hi) sorted[fill[p.key - lo]++] = p;
  }
  sort_each_key(sorted, start);
}

Result<PostingBuckets> PostingBuckets::create(const std::string& dir, std::size_t buckets) {
  PostingBuckets out(dir);
  out.per_key_.assign(CandidateIndex::kKeys, 0);
  out.pending_.resize(std::max<std::size_t>(buckets, 1));
  for (std::size_t b = 0; b < out.pending_.size(); ++b) {
    const int fd = nameless_file(dir);
    if (fd < 0) return out.fail("cannot make a temporary file", errno);
    out.fds_.push_back(fd);
  }
  return out;
}

PostingBuckets::PostingBuckets(PostingBuckets&& other) noexcept
    : dir_(std::move(other.dir_)),
      fds_(std::exchange(other.fds_, {})),
      pending_(std::move(other.pending_)),
      per_key_(std::move(other.per_key_)) {}

PostingBuckets::~PostingBuckets() {
  for (const int fd : fds_) ::close(fd);
}

Failure PostingBuckets::fail(const std::string& what, int err) const {
  return Failure{dir_ + ": " + what + " for the rebuild's postings: " + std::strerror(err)};
}

// The first key that add() files in `bucket`: the least with
// key * buckets / kKeys == bucket.
std::uint32_t PostingBuckets::key_lo(std::size_t bucket) const {
  const std::uint64_t n = pending_.size();
  return static_cast<std::uint32_t>((std::uint64_t{CandidateIndex::kKeys} * bucket + n - 1) / n);
}

Result<bool> PostingBuckets::add(std::uint32_t id, const std::vector<Posting>& postings) {
  // The bucket of each posting, and a header in each bucket it reaches.
  std::vector<std::uint32_t> in(pending_.size(), 0);
  const std::uint64_t n = pending_.size();
  auto bucket_of = [n](std::uint32_t key) { return static_cast<std::size_t>(key * n / CandidateIndex::kKeys); };
  for (const Posting& p : postings) ++in[bucket_of(p.key)];
  for (std::size_t b = 0; b < in.size(); ++b)
    if (in[b] != 0) pending_[b].push_back(std::uint64_t{in[b]} << 32 | id);
  for (const Posting& p : postings) {
    ++per_key_[p.key];
    pending_[bucket_of(p.key)].push_back(word_of(p));
  }
  for (std::size_t b = 0; b < in.size(); ++b) {
    if (pending_[b].size() < kPendingWords) continue;
    Result<bool> r = flush(b);
    if (!r) return r;
  }
  return true;
}

Result<bool> PostingBuckets::flush(std::size_t bucket) {
  std::vector<std::uint64_t>& words = pending_[bucket];
  const auto* p = reinterpret_cast<const char*>(words.data());
  std::size_t left = words.size() * sizeof(std::uint64_t);
  while (left > 0) {
    const ssize_t n = ::write(fds_[bucket], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write a temporary file", n < 0 ? errno : ENOSPC);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  words.clear();
  return true;
}

Result<bool> PostingBuckets::place(std::size_t b, std::uint32_t lo, std::uint32_t hi, std::vector<std::size_t>& fill,
                                   std::vector<Posting>& sorted) {
  std::vector<std::uint64_t> words(kReadWords);
  std::uint64_t id = 0, left_of_ref = 0;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fds_[b], words.data(), words.size() * sizeof(std::uint64_t), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read a temporary file", errno);
    if (n == 0) break;
    if (n % static_cast<ssize_t>(sizeof(std::uint64_t)) != 0) return fail("cannot read a temporary file", EIO);
    at += n;
    const std::size_t count = static_cast<std::size_t>(n) / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t w = words[i];
      if (left_of_ref == 0) {
        id = w & 0xffffffffu;
        left_of_ref = w >> 32;
        continue;
      }
      --left_of_ref;
      const auto key = static_cast<std::uint32_t>(w >> 32);
      if (key >= lo && key < hi) sorted[fill[key - lo]++] = posting_of(w, id);
    }
  }
  return true;
}

Result<bool> PostingBuckets::each_range(std::size_t most,
                                        const std::function<Result<bool>(const std::vector<Posting>&)>& take) {
  std::vector<Posting> sorted;
  std::vector<std::size_t> start, fill;
  for (std::size_t b = 0; b < pending_.size(); ++b) {
    Result<bool> r = flush(b);
    if (!r) return r;
    const std::uint32_t end = b + 1 == pending_.size() ? CandidateIndex::kKeys : key_lo(b + 1);
    // The bucket in ranges of keys whose postings fit `most`, each read
    // from the file in one sweep.
    for (std::uint32_t lo = key_lo(b); lo < end;) {
      std::uint32_t hi = lo;
      std::size_t total = 0;
      while (hi < end && (hi == lo || total + per_key_[hi] <= most)) total += per_key_[hi++];
      start.assign(1, 0);
      for (std::uint32_t k = lo; k < hi; ++k) start.push_back(start.back() + per_key_[k]);
      fill.assign(start.begin(), start.end() - 1);
      sorted.resize(start.back());
      r = place(b, lo, hi, fill, sorted);
      if (!r) return r;
      for (std::size_t k = 0; k < fill.size(); ++k)
        if (fill[k] != start[k + 1]) return fail("cannot read a temporary file", EIO);
      sort_each_key(sorted, start);
      r = take(sorted);
      if (!r) return r;
      lo = hi;
    }
    // Taken: its disk goes back now, so that the index growing from the
    // buckets and the buckets left never need more than the buckets alone.
    if (::ftruncate(fds_[b], 0) != 0) return fail("cannot empty a temporary file", errno);
  }
  return true;
}

}  // namespace vesk::tool
