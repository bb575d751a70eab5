// SPDX-License-Identifier: MIT
// Peak signature of a PCM clip: the (analysis window, band) cells whose band
// energy is a local maximum across neighbouring bands and windows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fft/plan.hpp"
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
inline constexpr const char* kNoKernel = "fft kernel not available on this cpu";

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

// Supplies the mono values of a clip (the channel sum of each interleaved
// frame divided by the channel count, truncated), a run of frames at a time,
// so that a signature never needs the whole clip in one decoded array.
class MonoSource {
 public:
  // Writes the mono values of frames first..first+count-1 to out.
  virtual void mono(std::size_t first, std::size_t count, double* out) = 0;

 protected:
  ~MonoSource() = default;
};

// Signature of interleaved samples. Fails with kNoChannels or kPartialFrame,
// or with kNoKernel when a forced kernel cannot run here.
Result<Signature> signature(const std::int32_t* samples, std::size_t count, std::uint16_t channels,
                            fft::Kernel kernel = fft::Kernel::Auto);
inline Result<Signature> signature(const std::vector<std::int32_t>& samples, std::uint16_t channels,
                                   fft::Kernel kernel = fft::Kernel::Auto) {
  return signature(samples.data(), samples.size(), channels, kernel);
}

// Signature of a clip of `count` interleaved samples read through a source;
// the same checks and result as above.
Result<Signature> signature(std::size_t count, std::uint16_t channels, MonoSource& source,
                            fft::Kernel kernel = fft::Kernel::Auto);

// A signature computed as the mono values arrive, a run of any length at a
// time, in constant memory: its result is exactly that of signature() over
// the whole clip. Window t is transformed once frames up to 2048 * (t + 2)
// have come in, and its peaks are final once window t + kTimeReach has been
// transformed (or the stream has finished).
class IncrementalSignature {
 public:
  // Fails with kNoKernel when a forced kernel cannot run here.
  static Result<IncrementalSignature> create(fft::Kernel kernel = fft::Kernel::Auto);

  // Mono values of the next `count` frames.
  void push_mono(const double* values, std::size_t count);
  // The next `frames` interleaved frames, mixed as signature() mixes them.
  void push(const std::int32_t* samples, std::size_t frames, std::uint16_t channels);

  // Where the mono values of the next frames go, and how many fit there
  // before a window is transformed; commit(n) takes n of them (n <= room()).
  double* next() { return mono_.data() + (hops_ % 2) * kHop + fill_; }
  std::size_t room() const { return kHop - fill_; }
  void commit(std::size_t n);

  // Windows transformed so far, and the peaks known to be final so far
  // (all of them after finish()).
  std::uint32_t windows() const { return windows_; }
  const std::vector<Peak>& final_peaks() const { return sig_.peaks; }
  // Hands over the final peaks so far, which finish() then leaves out: a
  // live reader keeps memory flat by taking them as they come.
  std::vector<Peak> take_final_peaks() { return std::exchange(sig_.peaks, {}); }
  // Peaks final before this window: every peak of a window below it is in
  // final_peaks().
  std::uint32_t final_windows() const { return final_; }

  // Picks the peaks of the last windows and hands the signature over; the
  // stream is spent. Fails with "too many analysis windows" past 2^32 - 1.
  Result<Signature> finish();

 private:
  explicit IncrementalSignature(fft::BandPlan plan);

  fft::BandPlan plan_;
  // Mono values in two halves that alternate: hop k goes to half k % 2, and
  // window t reads half t % 2, then half (t + 1) % 2.
  fft::detail::AlignedDoubles mono_;
  std::size_t fill_ = 0;    // values in the half being filled
  std::uint64_t hops_ = 0;  // complete hops taken so far
  std::uint32_t windows_ = 0;
  std::uint32_t final_ = 0;
  bool overflow_ = false;
  // Band energies of the last 2 * kTimeReach + 1 windows.
  std::vector<double> ring_;
  Signature sig_;
};

namespace detail {

// Mono values of `frames` interleaved frames: the channels summed in 64 bits,
// divided with truncation toward zero.
void mix(const std::int32_t* samples, std::size_t frames, std::uint16_t channels, double* out);

// Peak picking over a band energy matrix of `frames` rows of kBandSlots
// values (row t holds window t). Peaks come out ascending.
std::vector<Peak> pick_peaks(const double* energy, std::size_t frames);

// The Hann weight of sample k of a window.
double hann(std::size_t k);

}  // namespace detail

// A MonoSource over samples that `decode(first, count, out)` writes as 32-bit
// values into a small block, which is then mixed: the whole clip is never
// decoded at once. (A channel count of 0 is refused by signature() before any
// read.)
template <class Decode>
class DecodedSource final : public MonoSource {
 public:
  DecodedSource(Decode decode, std::uint16_t channels)
      : decode_(std::move(decode)),
        channels_(channels),
        block_frames_(std::max<std::size_t>(1, kBlockSamples / std::max<std::uint16_t>(channels, 1))) {}

  void mono(std::size_t first, std::size_t count, double* out) override {
    if (block_.empty()) block_.resize(block_frames_ * channels_);  // not before a window is read
    for (std::size_t done = 0; done < count; done += block_frames_) {
      const std::size_t frames = std::min(block_frames_, count - done);
      decode_((first + done) * channels_, frames * channels_, block_.data());
      detail::mix(block_.data(), frames, channels_, out + done);
    }
  }

 private:
  static constexpr std::size_t kBlockSamples = 4096;
  Decode decode_;
  std::uint16_t channels_;
  std::size_t block_frames_;
  std::vector<std::int32_t> block_;
};

}  // namespace vesk::peaks
