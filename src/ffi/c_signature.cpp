// SPDX-License-Identifier: MIT
// vesk_audio_signature_pcm and vesk_audio_free.
#include <cstdlib>

#include "ffi/call_frame.hpp"
#include "ffi/pcm_signature.hpp"
#include "reference/signature_stream.hpp"

using namespace vesk;

// Encodes the signature of a PCM clip into a buffer that the caller owns, and provides the
// function that releases such buffers. The two belong together: the pointer and length written by
// hand_off must come back unchanged to vesk_audio_free.
extern "C" VESK_AUDIO_API std::int32_t vesk_audio_signature_pcm(const std::uint8_t* pcm, std::size_t pcm_len,
                                                                std::uint32_t channels, std::uint8_t** out,
                                                                std::size_t* out_len) {
  if (pcm == nullptr || out == nullptr || out_len == nullptr) return ffi::kInvalid;
  if (!ffi::pcm_args_valid(pcm_len, channels)) return ffi::kInvalid;
  return ffi::guarded([&] {
    const Result<peaks::Signature> sig = ffi::pcm_signature(pcm, pcm_len, channels);
    if (!sig) return ffi::kFailed;
    return ffi::hand_off(reference::signature_stream(sig.value()), out, out_len);
  });
}

extern "C" VESK_AUDIO_API void vesk_audio_free(std::uint8_t* ptr, std::size_t len) {
  // A zero-byte result carries the placeholder address 1, which malloc never returned, so the
  // length check keeps it away from free.
  if (ptr == nullptr || len == 0) return;
  std::free(ptr);
}
