// SPDX-License-Identifier: MIT
// The postings of a key of the candidate index as one compact block, read
// without a B-tree step per posting. A posting is a key (the combination's
// hash but its low 12 bits) and a 64-bit value: those 12 bits (the
// residual), the reference id (32 bits) and the anchor window (20 bits). A
// block may hold several consecutive keys (kBlockKeyBits); inside it the
// postings are grouped by their place, the key's low kBlockKeyBits bits and
// the residual, each group led by its place, count and byte length (left out
// for a group of one posting, the most common), so a lookup skips to its
// combination's group and counts it without decoding the others; inside a
// group, ids and windows are delta-coded varints. The groups are filed in
// sections of about 16 by the place's top bits, with a table of where each
// section ends at the block's head: a large library's block holds thousands
// of groups, and a lookup reads the headers of one section only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::tool {

constexpr unsigned kResidualBits = 12;
constexpr unsigned kWindowBits = 20;
// A block holds 2^kBlockKeyBits keys: one. Fewer, larger blocks keep LMDB's
// B-tree over them in the cache (64 keys a block made a 10,000-reference
// query's lookups a fifth faster), but LMDB holds a write transaction's
// large values in memory until it commits: a rebuild in one transaction then
// held the whole index, 16 GB at 100,000 references (it now commits in
// pieces). The format takes any width (append() would then finish a block
// that the call before began).
constexpr unsigned kBlockKeyBits = 0;
constexpr unsigned kPlaceBits = kBlockKeyBits + kResidualBits;  // a group's place in its block

// One posting as the index files it: key and value.
struct Posting {
  std::uint32_t key;
  std::uint64_t value;
  friend bool operator<(const Posting& a, const Posting& b) {
    return a.key != b.key ? a.key < b.key : a.value < b.value;
  }
  friend bool operator==(const Posting& a, const Posting& b) { return a.key == b.key && a.value == b.value; }
};

// The block that files key `key`'s postings.
inline std::uint32_t block_of(std::uint32_t key) { return key >> kBlockKeyBits; }

// Appends to `out` the block of `sorted` (ascending, without repeats, every
// key in one block).
void encode_block(const Posting* sorted, std::size_t n, std::vector<std::uint8_t>& out);

// A group of a block: its postings' bytes, to be walked by each_in_group.
struct BlockGroup {
  const std::uint8_t* body = nullptr;
  const std::uint8_t* end = nullptr;
  std::uint32_t count = 0;  // 0 when the block has no posting at the place
};

// The group of postings at `place` (below 2^kPlaceBits) in the block
// [data, data + len); false when the block is damaged (it ends inside a
// header or a group).
bool find_group(const std::uint8_t* data, std::size_t len, std::uint32_t place, BlockGroup& group);

// Where find_group(data, len, place) reads, for a caller that prefetches
// many lookups' lines before walking any (the reads of one lookup depend on
// each other, those of different lookups do not): the block's head, the
// section table's entries it checks and the one of `place`'s section, and,
// once those are read, the section itself; nullptr where the block is
// damaged.
const std::uint8_t* section_table_end(const std::uint8_t* data, std::size_t len);
const std::uint8_t* section_entry(const std::uint8_t* data, std::size_t len, std::uint32_t place);
const std::uint8_t* section_start(const std::uint8_t* data, std::size_t len, std::uint32_t place);

// Calls take(id << 20 | window) for each posting of `group`, ascending;
// false when its bytes are damaged.
template <class Take>
bool each_in_group(const BlockGroup& group, Take&& take);

// Every posting of block number `block`, ascending, appended to `out`.
bool decode_block(const std::uint8_t* data, std::size_t len, std::uint32_t block, std::vector<Posting>& out);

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
