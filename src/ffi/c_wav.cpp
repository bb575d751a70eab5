// SPDX-License-Identifier: MIT
// vesk_audio_decode_wav and vesk_audio_signature_wav.
#include "ffi/call_frame.hpp"
#include "reference/decode_stream.hpp"
#include "reference/signature_stream.hpp"
#include "signature_of_wav.hpp"
#include "wav/wav.hpp"

using namespace vesk;

// Two entry points take a whole WAV file in memory: one returns its decoded stream, the other the
// stream of its signature. Both check pointers first, work inside guarded() and write the outputs
// only through hand_off, so a failure leaves them untouched.
extern "C" VESK_AUDIO_API std::int32_t vesk_audio_decode_wav(const std::uint8_t* wav, std::size_t wav_len,
                                                             std::uint8_t** out, std::size_t* out_len) {
  if (wav == nullptr || out == nullptr || out_len == nullptr) return ffi::kInvalid;
  return ffi::guarded([&] {
    Buffer stream;
    {
      // The samples are released before the hand-off.
      const Result<wav::Wav, digest::Error> decoded = wav::decode(wav, wav_len);
      // The digest::Error is dropped here: whatever made decoding fail, the caller sees only
      // kFailed.
      if (!decoded) return ffi::kFailed;
      // Assigned to the outer `stream` so that the bytes outlive `decoded`, which ends with this
      // block.
      stream = reference::decode_stream(decoded.value());
    }
    return ffi::hand_off(std::move(stream), out, out_len);
  });
}

extern "C" VESK_AUDIO_API std::int32_t vesk_audio_signature_wav(const std::uint8_t* wav, std::size_t wav_len,
                                                                std::uint8_t** out, std::size_t* out_len) {
  if (wav == nullptr || out == nullptr || out_len == nullptr) return ffi::kInvalid;
  return ffi::guarded([&] {
    const Result<peaks::Signature> sig = signature_of_wav(wav, wav_len);
    if (!sig) return ffi::kFailed;
    return ffi::hand_off(reference::signature_stream(sig.value()), out, out_len);
  });
}
