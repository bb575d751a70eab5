// SPDX-License-Identifier: MIT
// Decoded audio as doubles in [-1, 1] at the source's rate, turned into the
// tool's 44100 Hz full-scale 32-bit samples one block at a time: resampled
// by libsoxr at high quality when the rate differs, then each value
// multiplied by 2^31, rounded to nearest (ties to even) and clamped to
// [-2^31, 2^31 - 1]; NaN reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "result.hpp"

namespace vesk::tool {

// The tool's range of source rates, checked before any work.
inline constexpr std::uint32_t kMinSourceRate = 1000;
inline constexpr std::uint32_t kMaxSourceRate = 384000;

// Why a rate outside that range is refused, naming it.
std::string rate_refusal(std::uint32_t rate);

// Receives interleaved 44100 Hz samples; false stops the reading.
using FrameSink = std::function<bool(const std::int32_t* samples, std::size_t frames)>;

std::int32_t full_scale(double x);

class Resampler {
 public:
  // Fails for a rate outside kMinSourceRate..kMaxSourceRate or a channel
  // count of 0.
  static Result<std::unique_ptr<Resampler>> create(std::uint32_t rate, std::uint16_t channels, FrameSink sink);
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // `frames` interleaved frames at the source rate. False once the sink has
  // asked to stop; a failure of the resampler is a Failure.
  Result<bool> push(const double* values, std::size_t frames);
  // Drains what the filter holds.
  Result<bool> finish();

  std::uint64_t frames_in() const { return frames_in_; }

 private:
  Resampler(std::uint16_t channels, FrameSink sink);
  bool emit(const double* values, std::size_t frames);

  std::uint16_t channels_;
  FrameSink sink_;
  void* soxr_ = nullptr;  // soxr_t, only when the rate is not 44100 Hz
  std::vector<double> out_;
  std::vector<std::int32_t> ints_;
  std::uint64_t frames_in_ = 0;
  bool stopped_ = false;
};

}  // namespace vesk::tool
