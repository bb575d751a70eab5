// SPDX-License-Identifier: MIT
#include "peaks/peaks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "fft/fft.hpp"
#include "fft/plan.hpp"

namespace vesk::peaks {
namespace {

// Finds local maxima in the band energies of overlapping windows and collects them as a signature.
// Mono values are written at next() and announced with commit(), which transforms a window
// whenever a hop completes, from the second hop on, and keeps the energies in a ring of rows. A
// window's peaks are picked once its later neighbours are in the ring; finish() settles the last
// windows and moves the result out. signature() drives these steps over a whole clip.
constexpr double kSampleScale = 4.656612873077393e-10;  // 2^-31

// Appends the peaks of window t, whose band energies and those of its time
// neighbours lo..hi (t included) come from row(u).
template <class Row>
void peaks_of_window(std::size_t t, std::size_t lo, std::size_t hi, Row row, std::vector<Peak>& out) {
  const double* e = row(t);
  for (std::size_t b = 0; b < kBands; ++b) {
    const double v = e[b];
    // Written as a negation so that NaN is skipped along with zero and negative energies.
    if (!(v > 0.0)) continue;
    // Strict against the band below but not against the one above, so a run of equal energies
    // yields one peak at its lowest band: 1, 5, 5, 2 gives only the first 5.
    if (b > 0 && !(v > e[b - 1])) continue;
    if (b + 1 < kBands && !(v >= e[b + 1])) continue;
    bool peak = true;
    for (std::size_t u = lo; u <= hi && peak; ++u) {
      // Ties in time are not broken: an equal energy in the same band of a neighbouring window
      // rejects the peak in both.
      if (u != t && !(row(u)[b] < v)) peak = false;
    }
    if (peak) out.push_back(Peak{static_cast<std::uint32_t>(t), static_cast<std::uint16_t>(b)});
  }
}

// Mono values straight from an interleaved array.
class ArraySource final : public MonoSource {
 public:
  ArraySource(const std::int32_t* samples, std::uint16_t channels) : samples_(samples), channels_(channels) {}
  void mono(std::size_t first, std::size_t count, double* out) override {
    detail::mix(samples_ + first * channels_, count, channels_, out);
  }

 private:
  // Borrowed: the array must outlive the source.
  const std::int32_t* samples_;
  std::uint16_t channels_;
};

}  // namespace

namespace detail {

double hann(std::size_t k) {
  // Cosine is even, so the negative constant gives the same weights as a positive one would.
  const double theta = (static_cast<double>(k) * fft::kMinusTwoPi) / 4095.0;
  return (1.0 - std::cos(theta)) * 0.5;
}

void mix(const std::int32_t* samples, std::size_t frames, std::uint16_t channels, double* out) {
  // One and two channels are the common cases; their loops are simple enough
  // for the compiler to vectorise. Integer arithmetic is exact, so the values
  // are those of the general loop.
  if (channels == 1) {
    for (std::size_t j = 0; j < frames; ++j) out[j] = static_cast<double>(samples[j]);
  } else if (channels == 2) {
    for (std::size_t j = 0; j < frames; ++j) {
      // Summed in 64 bits, since two samples near the 32-bit limits would overflow an int32.
      const std::int64_t sum = std::int64_t{samples[2 * j]} + std::int64_t{samples[2 * j + 1]};
      // Integer division drops the fraction toward zero: samples -3 and 0 mix to -1, not -1.5 or
      // -2.
      out[j] = static_cast<double>(sum / 2);
    }
  } else {
    for (std::size_t j = 0; j < frames; ++j) {
      const std::int32_t* frame = samples + j * channels;
      std::int64_t sum = 0;
      for (std::uint16_t c = 0; c < channels; ++c) sum += frame[c];
      out[j] = static_cast<double>(sum / static_cast<std::int64_t>(channels));
    }
  }
}

std::vector<Peak> pick_peaks(const double* energy, std::size_t frames) {
  std::vector<Peak> out;
  // Rows here are kBandSlots apart, unlike the ring's rows, which are kBands apart.
  const auto row = [energy](std::size_t u) { return energy + u * kBandSlots; };
  for (std::size_t t = 0; t < frames; ++t) {
    peaks_of_window(t, t >= kTimeReach ? t - kTimeReach : 0, std::min(t + kTimeReach, frames - 1), row, out);
  }
  return out;
}

}  // namespace detail

Result<Signature> signature(const std::int32_t* samples, std::size_t count, std::uint16_t channels,
                            fft::Kernel kernel) {
  ArraySource source(samples, channels);
  return signature(count, channels, source, kernel);
}

namespace {

// Judging one window takes its own row plus kTimeReach rows on either side, all held at once.
constexpr std::size_t kRing = 2 * kTimeReach + 1;

}  // namespace

Result<IncrementalSignature> IncrementalSignature::create(fft::Kernel kernel) {
  std::vector<double> weight(kWindow);
  for (std::size_t k = 0; k < kWindow; ++k) weight[k] = detail::hann(k);
  std::optional<fft::BandPlan> plan =
      fft::BandPlan::create(kWindow, kFirstBin, kLastBin, weight.data(), kSampleScale, kernel);
  if (!plan) return Failure{kNoKernel};
  return IncrementalSignature(std::move(*plan));
}

IncrementalSignature::IncrementalSignature(fft::BandPlan plan)
    : plan_(std::move(plan)), mono_(kWindow), ring_(kRing * kBands) {}

void IncrementalSignature::commit(std::size_t n) {
  fill_ += n;
  // Requires n <= room(): the reset below would otherwise lose count of values beyond the hop.
  if (fill_ < kHop) return;
  fill_ = 0;
  ++hops_;
  if (hops_ < 2 || overflow_) return;
  // The flag is sticky: later hops are no longer transformed, and finish() reports the failure.
  if (windows_ == std::numeric_limits<std::uint32_t>::max()) {
    overflow_ = true;
    return;
  }
  // Window t = hops_ - 2 has both its halves now.
  const std::size_t t = windows_;
  const auto row = [this](std::size_t u) { return ring_.data() + (u % kRing) * kBands; };
  // The two halves of mono_ swap roles instead of being moved: window 0 reads halves 0 and 1,
  // window 1 reads 1 and 0. The older half is passed first.
  plan_.run(mono_.data() + (t % 2) * kHop, mono_.data() + ((t + 1) % 2) * kHop, ring_.data() + (t % kRing) * kBands);
  ++windows_;
  // Window t's peaks are known once window t + kTimeReach has been transformed.
  if (t >= kTimeReach) {
    const std::size_t u = t - kTimeReach;
    // Here t equals u + kTimeReach, so the newest row is the last neighbour u needs. The next
    // window overwrites the oldest row, so this cannot wait.
    peaks_of_window(u, u >= kTimeReach ? u - kTimeReach : 0, t, row, sig_.peaks);
    final_ = static_cast<std::uint32_t>(u + 1);
  }
}

void IncrementalSignature::push_mono(const double* values, std::size_t count) {
  while (count > 0) {
    const std::size_t n = std::min(count, room());
    std::copy(values, values + n, next());
    commit(n);
    values += n;
    count -= n;
  }
}

void IncrementalSignature::push(const std::int32_t* samples, std::size_t frames, std::uint16_t channels) {
  while (frames > 0) {
    const std::size_t n = std::min(frames, room());
    detail::mix(samples, n, channels, next());
    commit(n);
    samples += n * channels;
    frames -= n;
  }
}

Result<Signature> IncrementalSignature::finish() {
  if (overflow_) return Failure{"too many analysis windows"};
  const std::size_t frames = windows_;
  const auto row = [this](std::size_t u) { return ring_.data() + (u % kRing) * kBands; };
  // commit() has settled all but the last kTimeReach windows. With a reach of 3 and 10 windows it
  // did 0..6, leaving 7..9; their later neighbours are cut off at the last window.
  for (std::size_t u = frames > kTimeReach ? frames - kTimeReach : 0; u < frames; ++u) {
    peaks_of_window(u, u >= kTimeReach ? u - kTimeReach : 0, frames - 1, row, sig_.peaks);
  }
  final_ = windows_;
  sig_.frames = windows_;
  return std::move(sig_);
}

Result<Signature> signature(std::size_t count, std::uint16_t channels, MonoSource& source, fft::Kernel kernel) {
  if (channels == 0) return Failure{kNoChannels};
  if (count % channels != 0) return Failure{kPartialFrame};

  const std::size_t n = count / channels;
  const std::size_t frames = window_count(n);
  // A clip too short for a single window succeeds with an empty signature.
  if (frames == 0) return Signature{};
  if (frames > std::numeric_limits<std::uint32_t>::max()) return Failure{"too many analysis windows"};

  Result<IncrementalSignature> stream = IncrementalSignature::create(kernel);
  if (!stream) return stream.error();
  IncrementalSignature& s = stream.value();
  // Hops 0..frames hold every frame that a window reads.
  for (std::size_t k = 0; k <= frames; ++k) {
    source.mono(k * kHop, kHop, s.next());
    s.commit(kHop);
  }
  return s.finish();
}

}  // namespace vesk::peaks
