// SPDX-License-Identifier: MIT
// The postings of one key of the candidate index as one compact block, read
// without a B-tree step per posting. A posting is a 64-bit word: a 12-bit
// residual of the combination's hash (the key holds the rest), the reference
// id (32 bits) and the anchor window (20 bits). The block groups postings by
// residual, each group led by its residual, count and byte length, so a
// lookup skips to its combination's group and counts it without decoding the
// others; inside a group, ids and windows are delta-coded varints (about
// three bytes a posting, against the eight of a plain word). The groups are
// filed in sections of about 16 by the residual's top bits, with a table of
// where each section ends at the block's head: a large library's block holds
// thousands of groups, and a lookup reads the headers of one section only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::tool {

constexpr unsigned kResidualBits = 12;
constexpr unsigned kWindowBits = 20;

// Appends to `out` the block of `sorted` (ascending, without repeats).
void encode_block(const std::uint64_t* sorted, std::size_t n, std::vector<std::uint8_t>& out);

// A group of a block: its postings' bytes, to be walked by each_in_group.
struct BlockGroup {
  const std::uint8_t* body = nullptr;
  const std::uint8_t* end = nullptr;
  std::uint32_t count = 0;  // 0 when the block has no posting with the residual
};

// The group of postings with `residual` in the block [data, data + len);
// false when the block is damaged (it ends inside a header or a group).
bool find_group(const std::uint8_t* data, std::size_t len, std::uint32_t residual, BlockGroup& group);

// Calls take(id << 20 | window) for each posting of `group`, ascending;
// false when its bytes are damaged.
template <class Take>
bool each_in_group(const BlockGroup& group, Take&& take);

// Every posting of the block, as full words, ascending, appended to `out`.
bool decode_block(const std::uint8_t* data, std::size_t len, std::vector<std::uint64_t>& out);

// ---- implementation of the template

bool next_in_group(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& id, std::uint64_t& window,
                   bool first);

template <class Take>
bool each_in_group(const BlockGroup& group, Take&& take) {
  const std::uint8_t* p = group.body;
  std::uint64_t id = 0, window = 0;
  for (std::uint32_t i = 0; i < group.count; ++i) {
    if (!next_in_group(p, group.end, id, window, i == 0)) return false;
    take(id << kWindowBits | window);
  }
  return p == group.end;
}

}  // namespace vesk::tool
