// SPDX-License-Identifier: MIT
// Sorting aligned hits, words of (reference id << 32 | alignment + 2^31),
// as the monitor gathers them a block at a time and a query's candidates
// are ranked: words whose ids and alignments each span a narrow range.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk::tool {

// Sorts `hits` ascending; `scratch` is working storage kept by the caller.
// The words are first packed into the bits their ids and alignments span
// (order kept), so a radix sort needs two or three passes, not eight.
void sort_hits(std::vector<std::uint64_t>& hits, std::vector<std::uint64_t>& scratch);

}  // namespace vesk::tool
