// SPDX-License-Identifier: MIT
// The timeline of a long recording: which reference plays when, and from
// where in it. The recording is fingerprinted once; overlapping slices of its
// signature are identified one by one ("sightings"), consecutive sightings of
// one reference at one alignment merge into a segment, each segment's ends
// are then placed at the analysis window where the peaks stop agreeing with
// it, and the pieces of one playing are joined into one segment.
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

// Whether reference `ref` at `offset` continues the playing of segment `g`:
// the same reference at an offset within kOffsetSlack of its own. An
// alignment fixes when a playing began, so this holds across any gap.
bool same_playing(const Segment& g, std::uint64_t ref, std::int64_t offset);

// `g` extended by `next`, a later piece of the same playing: to the later
// end, with both pieces' sightings, and with the confidence and offset of
// the more confident.
void absorb(Segment& g, const Segment& next);

// Merges sightings (ascending by start) in order: a sighting joins the last
// segment when it is the same playing and it starts before the segment's end
// (so a few unsure slices inside a playing do not split it). A segment spans
// its first slice's start to its last slice's end and takes the offset of its
// most confident sighting. These are the pieces refinement works on: each
// covers only what its slices saw, so pieces of one playing further apart
// stay apart until join_playings.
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

// Joins each run of consecutive segments (ascending, not overlapping) that
// are the same playing, whatever the gap between them: a few quiet or noisy
// seconds, or another reference's segment that refinement removed, split a
// playing into pieces that are one to the listener. The joined segment runs
// from the first piece's begin to the last one's end (each absorbed in turn).
void join_playings(std::vector<Segment>& segments);

// The timeline of a recording from its sightings (ascending by start, of
// slices kSliceWindows long): merged, refined, and joined as above. Joining
// comes after refinement so that the outer ends of a playing are the ones
// refinement placed, and so that it also joins the pieces of a playing that
// were apart only because of a segment refinement removed.
std::vector<Segment> timeline_segments(const std::vector<Sighting>& sightings, const peaks::Signature& recording,
                                       const std::function<const peaks::Signature&(std::uint64_t)>& reference);

}  // namespace vesk::tool
