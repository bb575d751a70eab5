// SPDX-License-Identifier: MIT
// The tool's decoding of any media (the FFmpeg route, the library's WAV
// route, the stream WAV reader, raw PCM) on arbitrary bytes: a refusal says
// why; what is accepted has a sane format and whole frames; bytes read as a
// pipe in small pieces give what the same bytes in memory give.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio_file.hpp"
#include "require.hpp"
#include "resampler.hpp"

using fuzz::require;

namespace {

class Checking final : public vesk::tool::AudioSink {
 public:
  vesk::Result<bool> begin(const vesk::tool::AudioInfo& info) override {
    require(info.channels >= 1, "at least one channel");
    require(info.source_rate >= vesk::tool::kMinSourceRate && info.source_rate <= vesk::tool::kMaxSourceRate,
            "a rate in range");
    require(!info.format.empty(), "a format name");
    channels = info.channels;
    ++begun;
    return true;
  }
  bool samples(const std::int32_t* data, std::size_t count) override {
    require(begun == 1, "samples only after one begin()");
    if (count > 0) sum += static_cast<std::uint64_t>(data[0]) + static_cast<std::uint64_t>(data[count * channels - 1]);
    frames += count;
    return true;
  }
  std::uint16_t channels = 0;
  int begun = 0;
  std::size_t frames = 0;
  std::uint64_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Checking sink;
  const auto info = vesk::tool::decode_bytes(data, size, sink);
  if (!info.ok()) {
    require(!info.error().text.empty(), "a refusal says why");
  } else {
    require(std::isfinite(info.value().seconds) && info.value().seconds >= 0.0, "a duration");
    require(info.value().channels == sink.channels, "one channel count");
  }

  // The same bytes through a pipe, a few at a time.
  std::size_t at = 0;
  const vesk::tool::Pull pull = [&](std::uint8_t* buf, std::size_t len) -> long {
    const std::size_t n = std::min({len, size - at, std::size_t{97}});
    if (n > 0) std::memcpy(buf, data + at, n);
    at += n;
    return static_cast<long>(n);
  };
  Checking piped;
  const auto streamed = vesk::tool::decode_stream(pull, piped);
  require(streamed.ok() == info.ok(), "a pipe reads like memory");
  if (info.ok()) require(piped.frames == sink.frames && piped.sum == sink.sum, "the same samples from a pipe");

  // Raw PCM of a layout picked by the first byte.
  static const char* const kLayouts[] = {"u8:1:8000",     "s16le:2:44100", "s24le:3:48000", "f32le:1:22050",
                                         "f64le:2:96000", "s16be:1:11025", "s32le:7:44100", "s8:2:1000"};
  if (size > 0) {
    const auto layout = vesk::tool::parse_raw_layout(kLayouts[data[0] % 8]);
    require(layout.ok(), "the layouts parse");
    at = 1;
    Checking raw;
    const auto r = vesk::tool::decode_raw(pull, layout.value(), raw);
    require(r.ok(), "raw PCM of any bytes is read");
  }
  return 0;
}
