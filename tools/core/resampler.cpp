// SPDX-License-Identifier: MIT
#include "resampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace vesk::tool {
namespace {

constexpr std::uint32_t kRate = 44100;
// Output frames per call into the filter: bounds the buffers whatever the
// ratio.
constexpr std::size_t kOutFrames = 8192;

}  // namespace

std::string rate_refusal(std::uint32_t rate) {
  return "unsupported sample rate: " + std::to_string(rate) + " Hz (the tool reads " + std::to_string(kMinSourceRate) +
         " to " + std::to_string(kMaxSourceRate) + " Hz)";
}

std::int32_t full_scale(double x) {
  // Converting NaN would be undefined; a float file may hold one and
  // resampling spreads it.
  if (std::isnan(x)) return 0;
  const double y = std::nearbyint(x * 2147483648.0);
  return static_cast<std::int32_t>(std::clamp(y, -2147483648.0, 2147483647.0));
}

Resampler::Resampler(std::uint16_t channels, FrameSink sink) : channels_(channels), sink_(std::move(sink)) {}

Resampler::~Resampler() { soxr_delete(static_cast<soxr_t>(soxr_)); }

Result<std::unique_ptr<Resampler>> Resampler::create(std::uint32_t rate, std::uint16_t channels, FrameSink sink) {
  if (rate < kMinSourceRate || rate > kMaxSourceRate) return Failure{rate_refusal(rate)};
  if (channels == 0) return Failure{"no channels"};
  std::unique_ptr<Resampler> r(new Resampler(channels, std::move(sink)));
  if (rate != kRate) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the tool already runs one file per core.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t s = soxr_create(rate, kRate, channels, &err, &io, &quality, &runtime);
    if (s == nullptr || err != nullptr) {
      soxr_delete(s);
      return Failure{std::string("cannot resample: ") + (err != nullptr ? err : "resampler not created")};
    }
    r->soxr_ = s;
    r->out_.resize(kOutFrames * channels);
  }
  return r;
}

bool Resampler::emit(const double* values, std::size_t frames) {
  if (stopped_ || frames == 0) return !stopped_;
  const std::size_t n = frames * channels_;
  ints_.resize(n);
  for (std::size_t i = 0; i < n; ++i) ints_[i] = full_scale(values[i]);
  if (!sink_(ints_.data(), frames)) stopped_ = true;
  return !stopped_;
}

Result<bool> Resampler::push(const double* values, std::size_t frames) {
  frames_in_ += frames;
  if (stopped_) return false;
  if (soxr_ == nullptr) return emit(values, frames);
  auto* s = static_cast<soxr_t>(soxr_);
  std::size_t consumed = 0;
  while (consumed < frames) {
    std::size_t idone = 0;
    std::size_t odone = 0;
    const soxr_error_t err =
        soxr_process(s, values + consumed * channels_, frames - consumed, &idone, out_.data(), kOutFrames, &odone);
    if (err != nullptr) return Failure{std::string("cannot resample: ") + err};
    if (!emit(out_.data(), odone)) return false;
    consumed += idone;
    if (idone == 0 && odone == 0) break;
  }
  return true;
}

Result<bool> Resampler::finish() {
  if (soxr_ == nullptr || stopped_) return !stopped_;
  auto* s = static_cast<soxr_t>(soxr_);
  for (;;) {
    std::size_t odone = 0;
    const soxr_error_t err = soxr_process(s, nullptr, 0, nullptr, out_.data(), kOutFrames, &odone);
    if (err != nullptr) return Failure{std::string("cannot resample: ") + err};
    if (odone == 0) break;
    if (!emit(out_.data(), odone)) return false;
  }
  return true;
}

}  // namespace vesk::tool
