// SPDX-License-Identifier: MIT
// The band table: every reference peak filed under its band as a
// (window, reference id) posting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "peaks/peaks.hpp"

namespace vesk::table {

// One list per band value 0..256; the same slot count as a window's band
// energies. Signatures from peaks::signature only fill lists 0..58.
inline constexpr std::size_t kBandLists = peaks::kBandSlots;

struct Posting {
  std::uint32_t frame;  // analysis window of the reference peak
  std::uint32_t id;     // the reference that holds it

  friend bool operator==(const Posting& a, const Posting& b) { return a.frame == b.frame && a.id == b.id; }
  friend bool operator!=(const Posting& a, const Posting& b) { return !(a == b); }
  friend bool operator<(const Posting& a, const Posting& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.id < b.id;
  }
};

struct Index {
  std::array<std::vector<Posting>, kBandLists> lists;  // each sorted by frame, then id
};

// Files the peaks of `signatures` (id = position) by band. Peaks whose band
// has no list (257 or more) are left out; peaks::signature never makes one.
Index build_index(const std::vector<peaks::Signature>& signatures);

}  // namespace vesk::table
