// SPDX-License-Identifier: MIT
#include "resampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "lazy_library.hpp"

namespace vesk::tool {
namespace {

// Turns blocks of interleaved doubles into 32-bit samples at 44100 Hz and hands them to the
// caller's sink. create() checks the rate and channel count, and sets up a libsoxr filter only
// when the rate differs. push() then either converts a block directly or runs it through that
// filter, and finish(), called after the last push(), collects what the filter still holds. Both
// routes end in emit(), which scales the values, calls the sink and records a stop request in
// stopped_; from then on no samples are delivered.
constexpr std::uint32_t kRate = 44100;
// Output frames per call into the filter: bounds the buffers whatever the
// ratio.
constexpr std::size_t kOutFrames = 8192;

// libsoxr (and the OpenMP runtime it brings) is opened by the first input
// that is not at 44100 Hz: the others never need it (lazy_library.hpp).
struct SoxrApi {
  decltype(&::soxr_create) create = nullptr;
  decltype(&::soxr_process) process = nullptr;
  decltype(&::soxr_delete) destroy = nullptr;
  decltype(&::soxr_io_spec) io_spec = nullptr;
  decltype(&::soxr_quality_spec) quality_spec = nullptr;
  decltype(&::soxr_runtime_spec) runtime_spec = nullptr;
  std::string failure;  // why the library could not be opened, if so
};

// The static is filled once, even when several threads arrive together, and a failure is kept for
// the life of the process. Callers test failure before using a pointer, since the chained ok
// leaves later ones null after the first miss.
const SoxrApi& soxr() {
  static const SoxrApi api = [] {
    SoxrApi a;
    LazyLibraries libs("libsoxr");
    void* lib = libs.open("libsoxr.so.0");
    bool ok = libs.take(lib, "soxr_create", a.create);
    ok = ok && libs.take(lib, "soxr_process", a.process);
    ok = ok && libs.take(lib, "soxr_delete", a.destroy);
    ok = ok && libs.take(lib, "soxr_io_spec", a.io_spec);
    ok = ok && libs.take(lib, "soxr_quality_spec", a.quality_spec);
    ok = ok && libs.take(lib, "soxr_runtime_spec", a.runtime_spec);
    a.failure = libs.failure();
    return a;
  }();
  return api;
}

}  // namespace

std::string rate_refusal(std::uint32_t rate) {
  return "unsupported sample rate: " + std::to_string(rate) + " Hz (the tool reads " + std::to_string(kMinSourceRate) +
         " to " + std::to_string(kMaxSourceRate) + " Hz)";
}

std::int32_t full_scale(double x) {
  // Converting NaN would be undefined; a float file may hold one and
  // resampling spreads it.
  if (std::isnan(x)) return 0;
  // 0.5 becomes 1073741824, but 1.0 becomes 2147483648, one more than an int32 holds. The clamp
  // must therefore come before the cast, which is undefined for values out of range.
  const double y = std::nearbyint(x * 2147483648.0);
  return static_cast<std::int32_t>(std::clamp(y, -2147483648.0, 2147483647.0));
}

Resampler::Resampler(std::uint16_t channels, FrameSink sink) : channels_(channels), sink_(std::move(sink)) {}

Resampler::~Resampler() {
  // A non-null soxr_ means create() found the library, so the destroy pointer is set.
  if (soxr_ != nullptr) soxr().destroy(static_cast<soxr_t>(soxr_));
}

Result<std::unique_ptr<Resampler>> Resampler::create(std::uint32_t rate, std::uint16_t channels, FrameSink sink) {
  if (rate < kMinSourceRate || rate > kMaxSourceRate) return Failure{rate_refusal(rate)};
  if (channels == 0) return Failure{"no channels"};
  std::unique_ptr<Resampler> r(new Resampler(channels, std::move(sink)));
  // At 44100 Hz soxr_ stays null, which push() and finish() read as no filter.
  if (rate != kRate) {
    const SoxrApi& api = soxr();
    if (!api.failure.empty()) return Failure{api.failure};
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = api.io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = api.quality_spec(SOXR_HQ, 0);
    // One thread: the tool already runs one file per core.
    const soxr_runtime_spec_t runtime = api.runtime_spec(1);
    soxr_t s = api.create(rate, kRate, channels, &err, &io, &quality, &runtime);
    if (s == nullptr || err != nullptr) {
      // The Resampler does not own the handle yet, so it is freed here.
      if (s != nullptr) api.destroy(s);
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
  // The filter may take only part of the input once out_ is full, so the loop moves on by what it
  // reports as consumed.
  while (consumed < frames) {
    std::size_t idone = 0;
    std::size_t odone = 0;
    const soxr_error_t err =
        soxr().process(s, values + consumed * channels_, frames - consumed, &idone, out_.data(), kOutFrames, &odone);
    if (err != nullptr) return Failure{std::string("cannot resample: ") + err};
    if (!emit(out_.data(), odone)) return false;
    consumed += idone;
    // With nothing taken and nothing produced, another round would loop forever.
    if (idone == 0 && odone == 0) break;
  }
  return true;
}

Result<bool> Resampler::finish() {
  if (soxr_ == nullptr || stopped_) return !stopped_;
  auto* s = static_cast<soxr_t>(soxr_);
  for (;;) {
    std::size_t odone = 0;
    // A null input tells libsoxr that the audio has ended; repeated calls empty the filter until
    // one gives no frames.
    const soxr_error_t err = soxr().process(s, nullptr, 0, nullptr, out_.data(), kOutFrames, &odone);
    if (err != nullptr) return Failure{std::string("cannot resample: ") + err};
    if (odone == 0) break;
    if (!emit(out_.data(), odone)) return false;
  }
  return true;
}

}  // namespace vesk::tool
