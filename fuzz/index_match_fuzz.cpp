// SPDX-License-Identifier: MIT
// An index built from fuzzed reference signatures, matched with a fuzzed
// query: the ranking equals the plain map-based voting over the plain band
// table, the match stream describes it, and matching leaves the index as it
// was. The signatures are drawn straight from the bytes (any window numbers,
// bands 0..63, so lists past the 59 real bands and bands without peaks in
// the query take part), which reaches far more voting cases per second than
// fingerprinting audio would.
//
// Input: a sequence of signatures, each a length byte n and n two-byte peaks
// (window step, band); the last signature is the query.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffi/index_builder.hpp"
#include "plain/plain_index.hpp"
#include "plain/plain_match.hpp"
#include "reference/match_stream.hpp"
#include "require.hpp"

using fuzz::require;
using vesk::peaks::Peak;
using vesk::peaks::Signature;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Window step of a peak: mostly 0..7; 0xF0..0xFE jump up to a few thousand
// windows, 0xFF two million, past what the band table sorts by counting and
// wide enough for the sparse vote count.
std::uint32_t step(std::uint8_t b) {
  if (b == 0xFF) return std::uint32_t{1} << 21;
  if (b >= 0xF0) return std::uint32_t{b & 0x0Fu} << 8;
  return b % 8u;
}

// Peaks ascending and distinct.
Signature take_signature(const std::uint8_t*& p, const std::uint8_t* end) {
  Signature sig;
  if (p == end) return sig;
  const std::size_t n = *p++;
  std::uint32_t frame = 0;
  for (std::size_t i = 0; i < n && end - p >= 2; ++i, p += 2) {
    frame += step(p[0]);
    const Peak peak{frame, static_cast<std::uint16_t>(p[1] % 64u)};
    if (sig.peaks.empty() || sig.peaks.back() < peak) sig.peaks.push_back(peak);
  }
  sig.frames = sig.peaks.empty() ? 0 : sig.peaks.back().frame + 1;
  return sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + size;
  std::vector<Signature> sigs;
  while (p != end && sigs.size() < 64) sigs.push_back(take_signature(p, end));
  if (sigs.empty()) return 0;
  const Signature query = sigs.back();
  sigs.pop_back();

  IndexBuilder builder;
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    const auto id = vesk::ffi::index_append(builder, sigs[i]);
    require(id.ok() && id.value() == i, "ids are positions");
  }
  const std::uint64_t filed = builder.index.peak_count();
  const std::vector<vesk::table::Match> got = vesk::ffi::index_match(builder, query);
  const std::vector<vesk::table::Match> want = plain::match_signature(query, plain::build_index(sigs));
  require(got == want, "ranking equals the plain voting");
  require(vesk::ffi::index_match(builder, query) == got, "a second match gives the same ranking");
  require(builder.index.size() == sigs.size() && builder.index.peak_count() == filed,
          "matching leaves the index as it was");

  const vesk::Buffer stream = vesk::reference::match_stream(query, got);
  require(stream.size() == 12 + 20 * got.size(), "match stream length");
  require(be32(stream.data()) == query.frames && be32(stream.data() + 4) == query.peaks.size() &&
              be32(stream.data() + 8) == got.size(),
          "match stream header");
  for (std::size_t r = 0; r < got.size(); ++r) {
    require(be32(stream.data() + 12 + 20 * r) == got[r].id, "row order is the ranking");
  }
  return 0;
}
