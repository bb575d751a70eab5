// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include "buffer.hpp"
#include "peaks/peaks.hpp"
#include "table/match.hpp"

namespace vesk::reference {

// The match stream, all big-endian: u32 query frames, u32 query peak count,
// u32 row count n, then n rows of u32 id, i64 offset, u32 score, u32 votes in
// list order. Exactly 12 + 20n bytes.
Buffer match_stream(const peaks::Signature& query, const std::vector<table::Match>& matches);

}  // namespace vesk::reference
