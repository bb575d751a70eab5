// SPDX-License-Identifier: MIT
// The object behind an index handle. It lives at global scope because the
// public header names it `struct IndexBuilder`.
#pragma once

#include <cstdint>
#include <vector>

#include "peaks/peaks.hpp"
#include "result.hpp"
#include "table/compact_index.hpp"
#include "table/match.hpp"

struct IndexBuilder {
  // The peaks of the references in the order they were added, kept as band
  // lists; a reference's id is its position. Only ever appended to.
  vesk::table::CompactIndex index;
};

namespace vesk::ffi {

// Text of the one refusal of index_append: every 32-bit id is taken.
inline constexpr const char* kIndexFull = "index holds 2^32 references";

// The C++ entry points behind vesk_audio_index_add and vesk_audio_match, also
// used by the tool and the bindings to load stored signatures. index_append
// files `sig` under the next id and returns that id; it fails with
// kIndexFull, and leaves the builder unchanged if it throws (std::bad_alloc).
Result<std::uint32_t> index_append(IndexBuilder& builder, const peaks::Signature& sig);

// The ranked matches of a query signature against everything stored, exactly
// as vesk_audio_match ranks them. Only reads the builder. May throw
// std::bad_alloc.
std::vector<table::Match> index_match(const IndexBuilder& builder, const peaks::Signature& query);

}  // namespace vesk::ffi
