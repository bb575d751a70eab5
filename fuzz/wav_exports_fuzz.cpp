// SPDX-License-Identifier: MIT
// The two WAV exports on arbitrary bytes: only the status codes 0 and -2,
// outputs written only on success, streams that pass the public readers'
// checks, and a fingerprint exactly when the decoded rate is 44100 Hz.
#include <cstddef>
#include <cstdint>

#include "peaks/peaks.hpp"
#include "require.hpp"
#include "vesk_audio/vesk_audio.h"
#include "vesk_audio/vesk_audio_streams.h"

using fuzz::Out;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Out dec, sig;
  const std::int32_t ds = vesk_audio_decode_wav(data, size, &dec.ptr, &dec.len);
  const std::int32_t ss = vesk_audio_signature_wav(data, size, &sig.ptr, &sig.len);
  require(ds == 0 || ds == -2, "decode status");
  require(ss == 0 || ss == -2, "signature status");
  require((ds == 0) != dec.untouched(), "decode outputs written exactly on success");
  require((ss == 0) != sig.untouched(), "signature outputs written exactly on success");

  if (ds == 0) {
    std::uint32_t rate = 0, frames = 0;
    require(vesk_audio_decode_info(dec.ptr, dec.len, &rate, nullptr, nullptr, &frames, nullptr) == 0,
            "the decoded-audio stream describes itself");
    require((ss == 0) == (rate == 44100), "fingerprinted exactly at 44100 Hz");
    if (ss == 0) {
      std::uint32_t windows = 0;
      require(vesk_audio_signature_check(sig.ptr, sig.len) == 0, "the signature stream is consistent");
      vesk_audio_signature_info(sig.ptr, sig.len, &windows, nullptr, nullptr);
      require(windows == vesk::peaks::window_count(frames), "window count of the decoded frames");
    }
  } else {
    require(ss == -2, "a refused file is not fingerprinted");
  }
  if (ds == 0) vesk_audio_free(dec.ptr, dec.len);
  if (ss == 0) vesk_audio_free(sig.ptr, sig.len);
  return 0;
}
