// SPDX-License-Identifier: MIT
#include "table/compact_index.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "table/tally.hpp"

namespace vesk::table {
namespace {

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

// Room for `more` elements past the size. Growing by half keeps a long run
// of appends linear while leaving less spare capacity than doubling.
template <class T>
void make_room(std::vector<T>& v, std::size_t more) {
  if (v.capacity() - v.size() >= more) return;
  v.reserve(std::max(v.size() + more, v.capacity() + v.capacity() / 2));
}

// One record's bands, read in order.
struct RecordReader {
  const std::uint8_t* p;
  std::size_t band = 0;  // the next band that can follow

  struct Run {
    std::size_t band;
    std::size_t count;
    const std::uint8_t* bytes;
    const std::uint8_t* end;
  };

  Run next() {
    Run r;
    r.band = band + static_cast<std::size_t>(get_varint(p));
    r.count = static_cast<std::size_t>(get_varint(p));
    const auto length = static_cast<std::size_t>(get_varint(p));
    r.bytes = p;
    r.end = p + length;
    p = r.end;
    band = r.band + 1;
    return r;
  }
};

// Decodes a run's frames into out[0, count).
void decode_run(const RecordReader::Run& run, std::uint32_t lowest, std::uint32_t* out) {
  const std::uint8_t* p = run.bytes;
  std::uint32_t f = lowest;
  for (std::size_t i = 0; i < run.count; ++i) {
    const std::uint32_t d = *p;
    if (d < 0x80) {
      ++p;
      f += d;
    } else {
      f += static_cast<std::uint32_t>(get_varint(p));
    }
    out[i] = f;
  }
  assert(p == run.end);
}

}  // namespace

void CompactIndex::append(const peaks::Signature& sig) {
  // The filed frames, grouped by band, each band's ascending.
  std::array<std::size_t, kBandLists + 1> start{};
  for (const peaks::Peak& p : sig.peaks) {
    if (p.band < kBandLists) ++start[p.band + 1];
  }
  for (std::size_t b = 0; b < kBandLists; ++b) start[b + 1] += start[b];
  const std::size_t total = start[kBandLists];
  std::vector<std::uint32_t> frames(total);
  std::array<std::size_t, kBandLists> fill{};
  std::copy(start.begin(), start.end() - 1, fill.begin());
  for (const peaks::Peak& p : sig.peaks) {
    if (p.band < kBandLists) frames[fill[p.band]++] = p.frame;
  }
  std::size_t bands = 0;
  for (std::size_t b = 0; b < kBandLists; ++b) {
    if (start[b] == start[b + 1]) continue;
    ++bands;
    const auto first = frames.begin() + static_cast<std::ptrdiff_t>(start[b]);
    const auto last = frames.begin() + static_cast<std::ptrdiff_t>(start[b + 1]);
    // A signature's peaks ascend; any other order of one band's frames
    // casts the same votes once sorted.
    if (!std::is_sorted(first, last)) std::sort(first, last);
  }

  // Each band run's byte length, then the record's, so that everything that
  // can throw happens before the first byte is written.
  std::array<std::size_t, kBandLists> length{};
  std::uint32_t lowest = 0;
  std::uint32_t highest = 0;
  std::size_t record = varint_size(bands);
  if (bands != 0) {
    lowest = *std::min_element(frames.begin(), frames.end());
    highest = *std::max_element(frames.begin(), frames.end());
    record += varint_size(lowest) + varint_size(highest - lowest);
    std::size_t next_band = 0;
    for (std::size_t b = 0; b < kBandLists; ++b) {
      if (start[b] == start[b + 1]) continue;
      std::uint32_t prev = lowest;
      for (std::size_t i = start[b]; i < start[b + 1]; ++i) {
        length[b] += varint_size(frames[i] - prev);
        prev = frames[i];
      }
      record += varint_size(b - next_band) + varint_size(start[b + 1] - start[b]) + varint_size(length[b]) + length[b];
      next_band = b + 1;
    }
  }
  make_room(ends_, 1);
  make_room(bytes_, record);

  const std::size_t before = bytes_.size();
  put_varint(bytes_, bands);
  if (bands != 0) {
    put_varint(bytes_, lowest);
    put_varint(bytes_, highest - lowest);
    std::size_t next_band = 0;
    for (std::size_t b = 0; b < kBandLists; ++b) {
      if (start[b] == start[b + 1]) continue;
      put_varint(bytes_, b - next_band);
      put_varint(bytes_, start[b + 1] - start[b]);
      put_varint(bytes_, length[b]);
      std::uint32_t prev = lowest;
      for (std::size_t i = start[b]; i < start[b + 1]; ++i) {
        put_varint(bytes_, frames[i] - prev);
        prev = frames[i];
      }
      next_band = b + 1;
    }
  }
  assert(bytes_.size() - before == record);
  static_cast<void>(before);
  ends_.push_back(bytes_.size());
  peaks_ += total;
}

std::vector<Match> CompactIndex::match(const peaks::Signature& query) const {
  const detail::QueryBands q = detail::query_bands(query);
  std::vector<Match> matches;
  if (q.rel.empty()) return matches;

  detail::Tally tally(q);
  std::vector<std::uint32_t> frames;  // one run, decoded
  for (std::size_t id = 0; id < size(); ++id) {
    const std::uint8_t* p = bytes_.data() + start(id);
    const auto bands = static_cast<std::size_t>(get_varint(p));
    if (bands == 0) continue;
    const auto lowest = static_cast<std::uint32_t>(get_varint(p));
    const auto highest = static_cast<std::uint32_t>(lowest + get_varint(p));

    // The vote count comes from the frame counts alone; a reference that
    // gets none has no entry.
    std::uint64_t votes = 0;
    RecordReader scan{p};
    for (std::size_t k = 0; k < bands; ++k) {
      const RecordReader::Run run = scan.next();
      votes = detail::add_product(votes, q.count(run.band), run.count);
    }
    if (votes == 0) continue;

    tally.begin(lowest, highest, votes);
    RecordReader read{p};
    for (std::size_t k = 0; k < bands; ++k) {
      const RecordReader::Run run = read.next();
      if (q.count(run.band) == 0) continue;
      if (frames.size() < run.count) frames.resize(run.count);
      decode_run(run, lowest, frames.data());
      tally.vote(run.band, frames.data(), run.count);
    }
    matches.push_back(tally.finish(static_cast<std::uint32_t>(id)));
  }
  detail::rank(matches);
  return matches;
}

Index CompactIndex::band_table() const {
  Index index;
  std::vector<std::uint32_t> frames;
  for (std::size_t id = 0; id < size(); ++id) {
    const std::uint8_t* p = bytes_.data() + start(id);
    const auto bands = static_cast<std::size_t>(get_varint(p));
    if (bands == 0) continue;
    const auto lowest = static_cast<std::uint32_t>(get_varint(p));
    get_varint(p);
    RecordReader read{p};
    for (std::size_t k = 0; k < bands; ++k) {
      const RecordReader::Run run = read.next();
      frames.resize(run.count);
      decode_run(run, lowest, frames.data());
      for (const std::uint32_t f : frames) index.lists[run.band].push_back(Posting{f, static_cast<std::uint32_t>(id)});
    }
  }
  for (std::vector<Posting>& list : index.lists) std::sort(list.begin(), list.end());
  return index;
}

std::size_t CompactIndex::memory_bytes() const {
  return sizeof(*this) + bytes_.capacity() + ends_.capacity() * sizeof(std::size_t);
}

}  // namespace vesk::table
