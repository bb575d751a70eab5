// SPDX-License-Identifier: MIT
#include "posting_blocks.hpp"

#include "varint.hpp"

namespace vesk::tool {
namespace {

constexpr std::uint64_t kWindowMask = (std::uint64_t{1} << kWindowBits) - 1;
constexpr std::uint64_t kPostingMask = (std::uint64_t{1} << (64 - kResidualBits)) - 1;

// A group header: residual gap from the previous group's, count, body bytes.
bool get_header(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& gap, std::uint32_t& count,
                std::uint32_t& bytes) {
  return get_varint(p, end, gap) && get_varint(p, end, count) && get_varint(p, end, bytes) &&
         bytes <= static_cast<std::size_t>(end - p) &&
         std::uint64_t{count} * 2 <= bytes;  // two bytes a posting at least
}

}  // namespace

void encode_block(const std::uint64_t* sorted, std::size_t n, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> body;
  std::uint64_t residual = 0;
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t r = sorted[i] >> (64 - kResidualBits);
    std::size_t end = i;
    while (end < n && (sorted[end] >> (64 - kResidualBits)) == r) ++end;
    // Within a group: the id's gap from the previous posting's, then the
    // window, as a gap from the previous one when the id repeats.
    body.clear();
    std::uint64_t id = 0, window = 0;
    for (std::size_t j = i; j < end; ++j) {
      const std::uint64_t p = sorted[j] & kPostingMask;
      const std::uint64_t pid = p >> kWindowBits, w = p & kWindowMask;
      if (j == i) {
        put_varint(body, pid);
        put_varint(body, w);
      } else {
        put_varint(body, pid - id);
        put_varint(body, pid == id ? w - window - 1 : w);
      }
      id = pid;
      window = w;
    }
    put_varint(out, r - residual);
    put_varint(out, end - i);
    put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    residual = r;
    i = end;
  }
}

bool next_in_group(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& id, std::uint64_t& window,
                   bool first) {
  std::uint32_t a = 0, b = 0;
  if (!get_varint(p, end, a) || !get_varint(p, end, b)) return false;
  if (first) {
    id = a;
    window = b;
  } else if (a == 0) {
    window += std::uint64_t{b} + 1;
  } else {
    id += a;
    window = b;
  }
  return id <= 0xffffffffu && window <= kWindowMask;
}

bool find_group(const std::uint8_t* data, std::size_t len, std::uint32_t residual, BlockGroup& group) {
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + len;
  std::uint64_t r = 0;
  group = BlockGroup{};
  for (bool first = true; p != end; first = false) {
    std::uint32_t gap = 0, count = 0, bytes = 0;
    if (!get_header(p, end, gap, count, bytes) || (!first && gap == 0) || count == 0) return false;
    r += gap;
    if (r == residual) {
      group = BlockGroup{p, p + bytes, count};
      return true;
    }
    if (r > residual) return true;
    p += bytes;
  }
  return true;
}

bool decode_block(const std::uint8_t* data, std::size_t len, std::vector<std::uint64_t>& out) {
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + len;
  std::uint64_t r = 0;
  for (bool first = true; p != end; first = false) {
    std::uint32_t gap = 0, count = 0, bytes = 0;
    if (!get_header(p, end, gap, count, bytes) || (!first && gap == 0) || count == 0) return false;
    r += gap;
    if (r >> kResidualBits) return false;
    const BlockGroup g{p, p + bytes, count};
    if (!each_in_group(g, [&](std::uint64_t posting) { out.push_back(r << (64 - kResidualBits) | posting); }))
      return false;
    p += bytes;
  }
  return true;
}

}  // namespace vesk::tool
