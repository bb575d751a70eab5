// SPDX-License-Identifier: MIT
// The two WAV exports on arbitrary bytes: only the status codes 0 and -2,
// outputs written only on success, a decoded-audio stream that describes
// itself, and a fingerprint exactly when the decoded rate is 44100 Hz.
#include <cstddef>
#include <cstdint>

#include "peaks/peaks.hpp"
#include "require.hpp"
#include "vesk_audio/vesk_audio.h"

using fuzz::require;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

// Output variables preset to values a call never stores.
struct Out {
  std::uint8_t* ptr = nullptr;
  std::size_t len = 3;
  bool untouched() const { return ptr == nullptr && len == 3; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Out dec, sig;
  const std::int32_t ds = vesk_audio_decode_wav(data, size, &dec.ptr, &dec.len);
  const std::int32_t ss = vesk_audio_signature_wav(data, size, &sig.ptr, &sig.len);
  require(ds == 0 || ds == -2, "decode status");
  require(ss == 0 || ss == -2, "signature status");
  require((ds == 0) != dec.untouched(), "decode outputs written exactly on success");
  require((ss == 0) != sig.untouched(), "signature outputs written exactly on success");

  if (ds == 0) {
    require(dec.len >= 16, "stream header");
    const std::uint32_t rate = be32(dec.ptr);
    const std::uint32_t channels = be16(dec.ptr + 4);
    const std::uint32_t frames = be32(dec.ptr + 8);
    const std::uint32_t count = be32(dec.ptr + 12);
    require(rate != 0 && channels != 0, "rate and channels");
    require(std::uint64_t{frames} * channels == count, "frame count times channels is the sample count");
    require(dec.len == 16 + 4 * std::uint64_t{count}, "stream length");
    require((ss == 0) == (rate == 44100), "fingerprinted exactly at 44100 Hz");
    if (ss == 0) {
      require(sig.len >= 16 && (sig.len - 16) % 6 == 0, "signature stream length");
      require(be32(sig.ptr) == vesk::peaks::window_count(frames), "window count of the decoded frames");
      require(be32(sig.ptr + 4) == (sig.len - 16) / 6, "peak count");
    }
  } else {
    require(ss == -2, "a refused file is not fingerprinted");
  }
  if (ds == 0) vesk_audio_free(dec.ptr, dec.len);
  if (ss == 0) vesk_audio_free(sig.ptr, sig.len);
  return 0;
}
