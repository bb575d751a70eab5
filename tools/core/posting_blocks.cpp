// SPDX-License-Identifier: MIT
#include "posting_blocks.hpp"

#include <cstring>

#include "varint.hpp"

namespace vesk::tool {
namespace {

constexpr std::uint64_t kWindowMask = (std::uint64_t{1} << kWindowBits) - 1;
constexpr std::uint64_t kPostingMask = (std::uint64_t{1} << (64 - kResidualBits)) - 1;
constexpr unsigned kShift = 64 - kResidualBits;  // a value's residual is value >> kShift
constexpr std::size_t kPerSection = 16;          // groups a lookup reads the headers of, about
constexpr std::uint32_t kKeyMask = (1u << kBlockKeyBits) - 1;

std::uint64_t place_of(const Posting& p) {
  return std::uint64_t{p.key & kKeyMask} << kResidualBits | p.value >> kShift;
}

// The bytes of a varint at p, or 0 when it passes `end` or 5 bytes.
std::size_t varint_bytes(const std::uint8_t* p, const std::uint8_t* end) {
  for (std::size_t n = 1; n <= 5 && p != end; ++n)
    if (*p++ < 0x80) return n;
  return 0;
}

// A group header: place gap from the previous group's, count, then the
// body's bytes, left out for a group of one posting (most groups: a
// combination rarely repeats within a library's block), whose body is its
// two varints.
bool get_header(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& gap, std::uint32_t& count,
                std::uint32_t& bytes) {
  if (!get_varint(p, end, gap) || !get_varint(p, end, count)) return false;
  if (count == 1) {
    const std::size_t id = varint_bytes(p, end);
    const std::size_t window = id == 0 ? 0 : varint_bytes(p + id, end);
    bytes = static_cast<std::uint32_t>(id + window);
    return window != 0;
  }
  return get_varint(p, end, bytes) && bytes <= static_cast<std::size_t>(end - p) &&
         std::uint64_t{count} * 2 <= bytes;  // two bytes a posting at least
}

// The block's sections: the groups whose places share their top `bits`
// bits, each section's end (from the body's start) in a table at the head,
// so that a lookup reads one section's headers only.
struct Sections {
  const std::uint8_t* table = nullptr;
  const std::uint8_t* body = nullptr;
  std::size_t body_bytes = 0;
  std::uint32_t count = 0;
  unsigned shift = 0;  // place >> shift is its section
};

bool read_sections(const std::uint8_t* data, std::size_t len, Sections& d) {
  if (len == 0 || data[0] > kPlaceBits) return false;
  d.count = std::uint32_t{1} << data[0];
  d.shift = kPlaceBits - data[0];
  if (len < 1 + std::size_t{4} * d.count) return false;
  d.table = data + 1;
  d.body = d.table + std::size_t{4} * d.count;
  d.body_bytes = len - static_cast<std::size_t>(d.body - data);
  std::uint32_t last = 0;
  std::memcpy(&last, d.table + std::size_t{4} * (d.count - 1), 4);
  return last == d.body_bytes;  // the last section ends the block
}

// The bytes of section `in`, checked to lie within the body.
bool section_bytes(const Sections& d, std::uint32_t in, const std::uint8_t*& p, const std::uint8_t*& end) {
  std::uint32_t from = 0, to = 0;
  if (in > 0) std::memcpy(&from, d.table + std::size_t{4} * (in - 1), 4);
  std::memcpy(&to, d.table + std::size_t{4} * in, 4);
  if (from > to || to > d.body_bytes) return false;
  p = d.body + from;
  end = d.body + to;
  return true;
}

enum class Next { Go, Stop, Damaged };

// Calls take(place, group) for each group of section `in`, in ascending
// place, while it answers Go; false when the section's bytes are damaged
// (a header cut short, places out of order or outside the section) or
// take() answers Damaged.
template <class Take>
bool each_group(const Sections& d, std::uint32_t in, Take&& take) {
  const std::uint8_t* p = nullptr;
  const std::uint8_t* end = nullptr;
  if (!section_bytes(d, in, p, end)) return false;
  std::uint64_t r = std::uint64_t{in} << d.shift;
  for (bool first = true; p != end; first = false) {
    std::uint32_t gap = 0, count = 0, bytes = 0;
    if (!get_header(p, end, gap, count, bytes) || (!first && gap == 0) || count == 0) return false;
    r += gap;
    if (r >> d.shift != in) return false;  // a group outside its section
    const BlockGroup g{p, p + bytes, count};
    p += bytes;
    const Next next = take(r, g);
    if (next != Next::Go) return next == Next::Stop;
  }
  return true;
}

}  // namespace

void encode_block(const Posting* sorted, std::size_t n, std::vector<std::uint8_t>& out) {
  // The groups first, each with the byte where it starts.
  std::size_t groups = 0;
  for (std::size_t i = 0; i < n; ++i) groups += i == 0 || place_of(sorted[i]) != place_of(sorted[i - 1]);
  unsigned bits = 0;  // sections of about kPerSection groups each
  while (bits < kPlaceBits && (std::size_t{1} << bits) * kPerSection < groups) ++bits;
  const std::size_t sections = std::size_t{1} << bits;
  const std::size_t head = out.size();
  out.push_back(static_cast<std::uint8_t>(bits));
  out.resize(head + 1 + 4 * sections, 0);
  const std::size_t body_at = out.size();
  std::vector<std::uint8_t> body;
  std::size_t section = 0;
  std::uint64_t place = 0;
  auto close_sections_before = [&](std::size_t upto) {
    for (; section < upto; ++section) {
      const auto end = static_cast<std::uint32_t>(out.size() - body_at);
      std::memcpy(out.data() + head + 1 + 4 * section, &end, 4);  // host order, as LMDB keeps its own
    }
  };
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t r = place_of(sorted[i]);
    const std::size_t in = static_cast<std::size_t>(r >> (kPlaceBits - bits));
    if (in != section) {
      close_sections_before(in);
      place = static_cast<std::uint64_t>(in) << (kPlaceBits - bits);  // the section's first place
    }
    std::size_t end = i;
    while (end < n && place_of(sorted[end]) == r) ++end;
    // Within a group: the id's gap from the previous posting's, then the
    // window, as a gap from the previous one when the id repeats.
    body.clear();
    std::uint64_t id = 0, window = 0;
    for (std::size_t j = i; j < end; ++j) {
      const std::uint64_t p = sorted[j].value & kPostingMask;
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
    put_varint(out, r - place);
    put_varint(out, end - i);
    if (end - i > 1) put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    place = r;
    i = end;
  }
  close_sections_before(sections);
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

const std::uint8_t* section_table_end(const std::uint8_t* data, std::size_t len) {
  if (len == 0 || data[0] > kPlaceBits) return nullptr;
  const std::size_t end = 1 + std::size_t{4} * (std::size_t{1} << data[0]);
  return end <= len ? data + end - 4 : nullptr;
}

const std::uint8_t* section_entry(const std::uint8_t* data, std::size_t len, std::uint32_t place) {
  if (len == 0 || data[0] > kPlaceBits || place >> kPlaceBits) return nullptr;
  const std::size_t at = 1 + std::size_t{4} * (place >> (kPlaceBits - data[0]));
  return at + 4 <= len ? data + at : nullptr;
}

const std::uint8_t* section_start(const std::uint8_t* data, std::size_t len, std::uint32_t place) {
  Sections d;
  const std::uint8_t* p = nullptr;
  const std::uint8_t* end = nullptr;
  if (!read_sections(data, len, d) || place >> kPlaceBits || !section_bytes(d, place >> d.shift, p, end))
    return nullptr;
  return p;
}

bool find_group(const std::uint8_t* data, std::size_t len, std::uint32_t place, BlockGroup& group) {
  group = BlockGroup{};
  Sections d;
  if (!read_sections(data, len, d) || place >> kPlaceBits) return false;
  return each_group(d, place >> d.shift, [&](std::uint64_t r, const BlockGroup& g) {
    if (r == place) group = g;
    return r < place ? Next::Go : Next::Stop;
  });
}

bool decode_block(const std::uint8_t* data, std::size_t len, std::uint32_t block, std::vector<Posting>& out) {
  Sections d;
  if (!read_sections(data, len, d)) return false;
  for (std::uint32_t in = 0; in < d.count; ++in) {
    const bool read = each_group(d, in, [&](std::uint64_t r, const BlockGroup& g) {
      const auto key = static_cast<std::uint32_t>(block << kBlockKeyBits | r >> kResidualBits);
      const std::uint64_t residual = (r & ((1u << kResidualBits) - 1)) << kShift;
      return each_in_group(g,
                           [&](std::uint64_t posting) {
                             out.push_back({key, residual | posting});
                           })
                 ? Next::Go
                 : Next::Damaged;
    });
    if (!read) return false;
  }
  return true;
}

}  // namespace vesk::tool
