// SPDX-License-Identifier: MIT
// vesk_audio_index_new, vesk_audio_index_add and vesk_audio_index_free.
#include <limits>
#include <new>
#include <utility>

#include "ffi/call_frame.hpp"
#include "ffi/index_builder.hpp"
#include "ffi/pcm_signature.hpp"

using namespace vesk;

extern "C" VESK_AUDIO_API IndexBuilder* vesk_audio_index_new(void) {
  // Out of memory gives null rather than an exception across the boundary;
  // every other function refuses a null builder.
  return new (std::nothrow) IndexBuilder();
}

extern "C" VESK_AUDIO_API std::int32_t vesk_audio_index_add(IndexBuilder* builder, const std::uint8_t* pcm,
                                                            std::size_t pcm_len, std::uint32_t channels) {
  if (builder == nullptr || pcm == nullptr) return ffi::kInvalid;
  if (!ffi::pcm_args_valid(pcm_len, channels)) return ffi::kInvalid;
  return ffi::guarded([&] {
    Result<peaks::Signature> sig = ffi::pcm_signature(pcm, pcm_len, channels);
    if (!sig) return ffi::kFailed;
    return ffi::index_append(*builder, sig.value()) ? ffi::kOk : ffi::kFailed;
  });
}

extern "C" VESK_AUDIO_API void vesk_audio_index_free(IndexBuilder* builder) { delete builder; }
