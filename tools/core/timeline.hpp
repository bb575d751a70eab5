// SPDX-License-Identifier: MIT
// The timeline of a long recording: which reference plays when, and from
// where in it. The recording is fingerprinted once; overlapping slices of its
// signature are identified one by one ("sightings"), consecutive sightings of
// one reference at one alignment merge into a segment, and each segment's
// ends are then placed at the analysis window where the peaks stop agreeing
// with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "peaks/peaks.hpp"

namespace vesk::tool {

// Slices of 108 windows (5.0 s) every 22 windows (1.0 s): five seconds
// identify a clean excerpt with a wide margin, and the hop bounds how long a
// short reference can hide between two slices. Boundaries come from the
// peaks, not from the hop.
inline constexpr std::uint32_t kSliceWindows = 108;
inline constexpr std::uint32_t kSliceHop = 22;

// Offsets of one reference's sightings that differ by at most this many
// windows belong to the same playing (the vote of a slice can land one
// window either side).
inline constexpr std::int64_t kOffsetSlack = 2;

// The peaks of windows [first, first + count) of `sig`, renumbered from 0.
peaks::Signature slice(const peaks::Signature& sig, std::uint32_t first, std::uint32_t count);

// Start windows of the slices over a signature of `frames` windows: every
// `hop` windows, and a last one flush with the end; one slice for a
// recording shorter than `length`.
std::vector<std::uint32_t> slice_starts(std::uint32_t frames, std::uint32_t length, std::uint32_t hop);

// One slice identified with confidence.
struct Sighting {
  std::uint32_t start;  // first recording window of the slice
  std::uint64_t ref;    // global reference number
  std::int64_t offset;  // recording window minus reference window
  double confidence;
};

// A stretch of the recording, [begin, end) in windows, in which reference
// `ref` plays; its window w lies at reference window w - offset.
struct Segment {
  std::uint64_t ref;
  std::int64_t offset;
  std::uint32_t begin, end;
  double confidence;  // the best of its sightings
  std::uint32_t sightings;
};

// Merges sightings (ascending by start) in order: a sighting joins the last
// segment when it names the same reference, its offset lies within
// kOffsetSlack of the segment's, and it starts before the segment's end (so
// a few unsure slices inside a playing do not split it). A segment spans its
// first slice's start to its last slice's end and takes the offset of its
// most confident sighting.
std::vector<Segment> merge_sightings(const std::vector<Sighting>& sightings, std::uint32_t length);

// Moves segment ends to the window where the evidence changes. A recording
// peak supports a segment when its reference has a peak in the same band
// within one window of the aligned position. Between two overlapping
// segments the boundary is the window that leaves the most supporting peaks
// on each side; an end that meets no other segment moves to where the share
// of supporting peaks falls from the segment's own share to chance. Every segment is also
// clipped to where its reference lies, and to the recording.
void refine_boundaries(std::vector<Segment>& segments, const peaks::Signature& recording, std::uint32_t length,
                       const std::function<const peaks::Signature&(std::uint64_t)>& reference);

}  // namespace vesk::tool
