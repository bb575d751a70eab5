// SPDX-License-Identifier: MIT
// Counting one reference's votes at a time, shared by the two places the
// reference peaks live: the band table and the index handle's band runs.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "peaks/peaks.hpp"
#include "table/index.hpp"
#include "table/match.hpp"

namespace vesk::table::detail {

// The voting query peaks (those whose band has a list), as frames relative
// to the lowest of them, grouped by band.
struct QueryBands {
  std::array<std::size_t, kBandLists + 1> start{};  // band b owns rel[start[b], start[b + 1])
  std::vector<std::uint32_t> rel;
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;

  std::size_t count(std::size_t band) const { return start[band + 1] - start[band]; }
};

QueryBands query_bands(const peaks::Signature& query);

// How many votes a reference receives: the sum over its bands of its peak
// count times the query's. `wrapped` is the sum modulo 2^32, the Match's
// `votes`; `held` stops at the largest 64-bit value instead of wrapping, to
// choose how to count without an absurd size wrapping small.
struct VoteCount {
  std::uint64_t held = 0;
  std::uint32_t wrapped = 0;

  void add(std::uint64_t query_peaks, std::uint64_t reference_peaks) {
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    wrapped += static_cast<std::uint32_t>(query_peaks) * static_cast<std::uint32_t>(reference_peaks);
    if (query_peaks != 0 && reference_peaks > kTop / query_peaks) {
      held = kTop;
      return;
    }
    const std::uint64_t p = query_peaks * reference_peaks;
    held = p > kTop - held ? kTop : held + p;
  }
};

// Counts one reference's votes and reduces them to its Match: begin(), then
// vote() for each run of its frames in one band, then finish(). Offsets are
// walked in ascending order; a later offset becomes best only with a strictly
// larger count. All sums wrap modulo 2^32. The working memory is kept from
// one reference to the next and never outgrows the query times the largest
// reference.
class Tally {
 public:
  explicit Tally(const QueryBands& q) : q_(q) {}

  // The reference's voting frames lie in [fmin, fmax], and it receives
  // `votes`, at least one: a reference without votes has no vote table entry
  // and must not be counted.
  void begin(std::uint32_t fmin, std::uint32_t fmax, VoteCount votes) {
    assert(fmin <= fmax);
    assert(votes.held >= 1 && "id in map has at least one vote");
    votes_ = votes.wrapped;
    // Offsets lie in [q.lo - fmax, q.hi - fmin].
    width_ = std::uint64_t{q_.hi - q_.lo} + (fmax - fmin) + 1;
    lowest_ = std::int64_t{q_.lo} - std::int64_t{fmax};
    dense_ = width_ <= kDenseSpan || width_ <= votes.held;
    if (dense_) {
      if (hist_.size() < width_) hist_.resize(static_cast<std::size_t>(width_), 0);
    } else {
      offsets_.clear();
      offsets_.reserve(static_cast<std::size_t>(votes.held));
    }
  }

  // Every query peak in `band` votes against each of the reference's n
  // peaks in that band. below[j] is the distance of peak j's frame below the
  // highest frame given to begin().
  template <class Below>
  void vote(std::size_t band, const Below* below, std::size_t n) {
    const std::uint32_t* const rel = q_.rel.data() + q_.start[band];
    const std::size_t m = q_.count(band);
#ifndef NDEBUG
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < m; ++k) assert(std::uint64_t{below[j]} + rel[k] < width_);
    }
#endif
    if (dense_) {
      // Histogram slot (fmax - f) + (qf - q.lo) holds offset qf - f. Four
      // reference peaks at a time share each load of a query frame.
      std::uint32_t* const hist = hist_.data();
      std::size_t j = 0;
      for (; j + 3 < n; j += 4) {
        std::uint32_t* const h0 = hist + below[j];
        std::uint32_t* const h1 = hist + below[j + 1];
        std::uint32_t* const h2 = hist + below[j + 2];
        std::uint32_t* const h3 = hist + below[j + 3];
        for (std::size_t k = 0; k < m; ++k) {
          const std::uint32_t r = rel[k];
          ++h0[r];
          ++h1[r];
          ++h2[r];
          ++h3[r];
        }
      }
      for (; j < n; ++j) {
        std::uint32_t* const h = hist + below[j];
        for (std::size_t k = 0; k < m; ++k) ++h[rel[k]];
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t base = lowest_ + std::int64_t{below[j]};
        for (std::size_t k = 0; k < m; ++k) offsets_.push_back(base + std::int64_t{rel[k]});
      }
    }
  }

  Match finish(std::uint32_t id) { return dense_ ? finish_dense(id) : finish_sparse(id); }

 private:
  // A histogram over the whole offset range costs its width in memory and in
  // scanning; below this width, or once the reference has at least as many
  // votes as the range is wide, that is cheaper than sorting the votes.
  static constexpr std::uint64_t kDenseSpan = std::uint64_t{1} << 16;

  Match finish_dense(std::uint32_t id);
  Match finish_sparse(std::uint32_t id);

  struct Run {
    std::int64_t offset;
    std::uint32_t count;
  };

  const QueryBands& q_;
  std::uint64_t width_ = 0;
  std::uint32_t votes_ = 0;
  std::int64_t lowest_ = 0;
  bool dense_ = true;
  std::vector<std::uint32_t> hist_;  // all zero between references
  std::vector<std::int64_t> offsets_;
  std::vector<Run> runs_;
};

// Score descending, then id ascending.
void rank(std::vector<Match>& matches);

}  // namespace vesk::table::detail
