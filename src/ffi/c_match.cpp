// SPDX-License-Identifier: MIT
// vesk_audio_match.
#include "ffi/call_frame.hpp"
#include "ffi/index_builder.hpp"
#include "ffi/pcm_signature.hpp"
#include "reference/match_stream.hpp"

using namespace vesk;

// Ranks the stored references against a PCM clip and hands the encoded ranking to the caller.
// Pointers and ranges are checked before guarded() is entered, so bad arguments report kInvalid,
// while a failed signature or an exception reports kFailed. Only hand_off writes *out and
// *out_len, so both keep their old values on every failing path.
extern "C" VESK_AUDIO_API std::int32_t vesk_audio_match(const IndexBuilder* builder, const std::uint8_t* pcm,
                                                        std::size_t pcm_len, std::uint32_t channels, std::uint8_t** out,
                                                        std::size_t* out_len) {
  if (builder == nullptr || pcm == nullptr || out == nullptr || out_len == nullptr) return ffi::kInvalid;
  if (!ffi::pcm_args_valid(pcm_len, channels)) return ffi::kInvalid;
  return ffi::guarded([&] {
    const Result<peaks::Signature> query = ffi::pcm_signature(pcm, pcm_len, channels);
    if (!query) return ffi::kFailed;
    // The band table and the ranking go before the hand-off; only the stream
    // leaves the call.
    Buffer stream = [&] {
      const std::vector<table::Match> ranked = ffi::index_match(*builder, query.value());
      return reference::match_stream(query.value(), ranked);
    }();
    return ffi::hand_off(std::move(stream), out, out_len);
  });
}
