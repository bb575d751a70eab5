// SPDX-License-Identifier: MIT
#include "table/compact_index.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

#include "table/tally.hpp"

namespace vesk::table {
namespace {

constexpr std::uint32_t kNarrowSpan = std::numeric_limits<std::uint16_t>::max();

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes into capacity reserved beforehand, so it cannot throw.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t get_varint(const std::uint8_t*& p) {
  std::uint64_t v = *p++;
  if (v < 0x80) return v;
  v &= 0x7F;
  for (unsigned shift = 7;; shift += 7) {
    const std::uint64_t b = *p++;
    v |= (b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

// Storage with room for `more` elements past v's size, when v lacks it (else
// empty). Growing by half keeps a long run of appends linear while leaving
// less spare capacity than doubling. Only allocates: v is untouched, so a
// refused allocation leaves the index exactly as it was, capacity included.
template <class T>
std::vector<T> room_for(const std::vector<T>& v, std::size_t more) {
  std::vector<T> grown;
  if (v.capacity() - v.size() < more) grown.reserve(std::max(v.size() + more, v.capacity() + v.capacity() / 2));
  return grown;
}

// Moves v into the storage room_for made, if any; cannot throw, since the
// elements fit the reserved capacity.
template <class T>
void adopt(std::vector<T>& v, std::vector<T>& grown) noexcept {
  if (grown.capacity() == 0) return;
  grown.insert(grown.end(), v.begin(), v.end());
  v.swap(grown);
}

// A reference's header, read in order.
struct Header {
  const std::uint8_t* p;
  std::size_t bands = 0;
  std::uint32_t highest = 0;
  std::uint32_t span = 0;
  std::size_t next_band = 0;  // the lowest band the next run can have

  explicit Header(const std::uint8_t* at) : p(at) {
    bands = static_cast<std::size_t>(get_varint(p));
    if (bands == 0) return;
    highest = static_cast<std::uint32_t>(get_varint(p));
    span = static_cast<std::uint32_t>(get_varint(p));
  }

  struct Run {
    std::size_t band;
    std::size_t count;
  };

  Run next() {
    Run r;
    r.band = next_band + static_cast<std::size_t>(get_varint(p));
    r.count = static_cast<std::size_t>(get_varint(p));
    next_band = r.band + 1;
    return r;
  }
};

// Files the frames of `sig`'s peaks, grouped by band in peak order, as
// distances below `highest`, after what `out` holds; `start` gives each
// band's first position among them. The room is reserved, so it cannot throw.
template <class Below>
void file_frames(std::vector<Below>& out, const peaks::Signature& sig,
                 const std::array<std::size_t, kBandLists + 1>& start, std::uint32_t highest) {
  const std::size_t base = out.size();
  out.resize(base + start[kBandLists]);
  Below* const at = out.data() + base;
  std::array<std::size_t, kBandLists> fill{};
  std::copy(start.begin(), start.end() - 1, fill.begin());
  for (const peaks::Peak& p : sig.peaks) {
    if (p.band < kBandLists) at[fill[p.band]++] = static_cast<Below>(highest - p.frame);
  }
}

}  // namespace

void CompactIndex::append(const peaks::Signature& sig) {
  // The filed peaks' count per band and their frame range, in one pass.
  std::array<std::size_t, kBandLists + 1> start{};
  std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t highest = 0;
  for (const peaks::Peak& p : sig.peaks) {
    if (p.band >= kBandLists) continue;
    ++start[p.band + 1];
    lowest = std::min(lowest, p.frame);
    highest = std::max(highest, p.frame);
  }
  for (std::size_t b = 0; b < kBandLists; ++b) start[b + 1] += start[b];
  const std::size_t total = start[kBandLists];
  if (total == 0) lowest = highest = 0;

  std::size_t bands = 0;
  std::size_t head = 0;
  for (std::size_t b = 0, next_band = 0; b < kBandLists; ++b) {
    if (start[b] == start[b + 1]) continue;
    ++bands;
    head += varint_size(b - next_band) + varint_size(start[b + 1] - start[b]);
    next_band = b + 1;
  }
  head += varint_size(bands);
  if (bands != 0) head += varint_size(highest) + varint_size(highest - lowest);
  const bool narrow = highest - lowest <= kNarrowSpan;

  // Everything that can throw happens before the index is touched.
  std::vector<Ref> refs_room = room_for(refs_, 1);
  std::vector<std::uint8_t> heads_room = room_for(heads_, head);
  std::vector<std::uint16_t> narrow_room;
  std::vector<std::uint32_t> wide_room;
  if (narrow) {
    narrow_room = room_for(narrow_, total);
  } else {
    wide_room = room_for(wide_, total);
  }
  adopt(refs_, refs_room);
  adopt(heads_, heads_room);
  adopt(narrow_, narrow_room);
  adopt(wide_, wide_room);

  const std::size_t before = heads_.size();
  put_varint(heads_, bands);
  if (bands != 0) {
    put_varint(heads_, highest);
    put_varint(heads_, highest - lowest);
  }
  for (std::size_t b = 0, next_band = 0; b < kBandLists; ++b) {
    if (start[b] == start[b + 1]) continue;
    put_varint(heads_, b - next_band);
    put_varint(heads_, start[b + 1] - start[b]);
    next_band = b + 1;
  }
  assert(heads_.size() - before == head);
  static_cast<void>(before);
  if (narrow) {
    refs_.push_back(Ref{heads_.size(), narrow_.size()});
    file_frames(narrow_, sig, start, highest);
  } else {
    refs_.push_back(Ref{heads_.size(), wide_.size()});
    file_frames(wide_, sig, start, highest);
  }
}

std::vector<Match> CompactIndex::match(const peaks::Signature& query) const {
  const detail::QueryBands q = detail::query_bands(query);
  std::vector<Match> matches;
  if (q.rel.empty()) return matches;

  detail::Tally tally(q);
  const auto tally_one = [&](std::size_t id, const auto* below) {
    Header head(heads_.data() + head_start(id));
    if (head.bands == 0) return;
    const Header runs = head;

    // The vote count comes from the frame counts alone; a reference that
    // gets none has no entry.
    detail::VoteCount votes;
    for (std::size_t k = 0; k < head.bands; ++k) {
      const Header::Run run = head.next();
      votes.add(q.count(run.band), run.count);
    }
    if (votes.held == 0) return;

    tally.begin(runs.highest - runs.span, runs.highest, votes);
    head = runs;
    for (std::size_t k = 0; k < head.bands; ++k) {
      const Header::Run run = head.next();
      if (q.count(run.band) != 0) tally.vote(run.band, below, run.count);
      below += run.count;
    }
    matches.push_back(tally.finish(static_cast<std::uint32_t>(id)));
  };
  for (std::size_t id = 0; id < size(); ++id) {
    const Header head(heads_.data() + head_start(id));
    if (head.span <= kNarrowSpan) {
      tally_one(id, narrow_.data() + refs_[id].first);
    } else {
      tally_one(id, wide_.data() + refs_[id].first);
    }
  }
  detail::rank(matches);
  return matches;
}

Index CompactIndex::band_table() const {
  Index index;
  for (std::size_t id = 0; id < size(); ++id) {
    Header head(heads_.data() + head_start(id));
    std::size_t at = refs_[id].first;
    for (std::size_t k = 0; k < head.bands; ++k) {
      const Header::Run run = head.next();
      for (std::size_t j = 0; j < run.count; ++j, ++at) {
        const std::uint32_t below = head.span <= kNarrowSpan ? narrow_[at] : wide_[at];
        index.lists[run.band].push_back(Posting{head.highest - below, static_cast<std::uint32_t>(id)});
      }
    }
  }
  for (std::vector<Posting>& list : index.lists) std::sort(list.begin(), list.end());
  return index;
}

std::size_t CompactIndex::memory_bytes() const {
  return sizeof(*this) + refs_.capacity() * sizeof(Ref) + heads_.capacity() +
         narrow_.capacity() * sizeof(std::uint16_t) + wide_.capacity() * sizeof(std::uint32_t);
}

}  // namespace vesk::table
