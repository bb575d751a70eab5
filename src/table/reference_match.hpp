// SPDX-License-Identifier: MIT
// One reference matched against a query straight from its signature, for a
// caller that rescores a few references it holds: no index is built; the
// reference's peaks are grouped by band in storage kept from one reference
// to the next, as are the query's bands and the vote table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "peaks/peaks.hpp"
#include "table/match.hpp"
#include "table/tally.hpp"

namespace vesk::table {

class ReferenceMatcher {
 public:
  ReferenceMatcher() : tally_(q_) {}
  explicit ReferenceMatcher(const peaks::Signature& query) : ReferenceMatcher() { set_query(query); }
  // The tally refers to the query's bands held beside it.
  ReferenceMatcher(const ReferenceMatcher&) = delete;
  ReferenceMatcher& operator=(const ReferenceMatcher&) = delete;

  // Matches `query` from now on (none, before the first), keeping the
  // working storage.
  void set_query(const peaks::Signature& query) { q_ = detail::query_bands(query); }

  // The row `ref` gets under `id` in match_signature(query, build_index of
  // references including `ref` as `id`), or none when it gets no vote. Its
  // peaks may come in any order, repeats included. May throw std::bad_alloc.
  std::optional<Match> match(const peaks::Signature& ref, std::uint32_t id);

 private:
  detail::QueryBands q_;
  detail::Tally tally_;
  std::vector<std::uint32_t> below_;  // one reference's voting frames, grouped by band
};

}  // namespace vesk::table
