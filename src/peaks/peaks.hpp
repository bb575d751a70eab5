// SPDX-License-Identifier: MIT
// Peak signature of a PCM clip: the (analysis window, band) cells whose band
// energy is a local maximum across neighbouring bands and windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "result.hpp"

namespace vesk::peaks {

inline constexpr std::size_t kWindow = 4096;    // frames per analysis window
inline constexpr std::size_t kHop = 2048;       // frames between window starts
inline constexpr std::size_t kFirstBin = 3;     // lowest bin that belongs to a band
inline constexpr std::size_t kLastBin = 464;    // highest bin that belongs to a band
inline constexpr std::size_t kBands = 59;       // bands 0..58
inline constexpr std::size_t kBandSlots = 257;  // energy slots per window
inline constexpr std::size_t kTimeReach = 4;    // windows compared on each side

inline constexpr const char* kNoChannels = "channels == 0";
inline constexpr const char* kPartialFrame = "samples not a whole number of interleaved frames";

struct Peak {
  std::uint32_t frame;
  std::uint16_t band;

  friend bool operator==(const Peak& a, const Peak& b) { return a.frame == b.frame && a.band == b.band; }
  friend bool operator!=(const Peak& a, const Peak& b) { return !(a == b); }
  friend bool operator<(const Peak& a, const Peak& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.band < b.band;
  }
};

struct Signature {
  std::vector<Peak> peaks;  // strictly ascending by (frame, band)
  std::uint32_t frames = 0;
};

// Number of analysis windows of a clip of n interleaved frames.
constexpr std::size_t window_count(std::size_t n) { return n < kWindow ? 0 : (n - kWindow) / kHop + 1; }

// Signature of interleaved samples. Fails with kNoChannels or kPartialFrame.
Result<Signature> signature(const std::int32_t* samples, std::size_t count, std::uint16_t channels);
inline Result<Signature> signature(const std::vector<std::int32_t>& samples, std::uint16_t channels) {
  return signature(samples.data(), samples.size(), channels);
}

namespace detail {

// Peak picking over a band energy matrix of `frames` rows of kBandSlots
// values (row t holds window t). Peaks come out ascending.
std::vector<Peak> pick_peaks(const double* energy, std::size_t frames);

// The Hann weight of sample k of a window.
double hann(std::size_t k);

}  // namespace detail
}  // namespace vesk::peaks
