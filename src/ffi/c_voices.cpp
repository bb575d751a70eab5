// SPDX-License-Identifier: MIT
// vesk_audio_voices_pcm.
#include "ffi/call_frame.hpp"
#include "reference/byte_writer.hpp"
#include "reference/voices.hpp"

using namespace vesk;

extern "C" VESK_AUDIO_API std::int32_t vesk_audio_voices_pcm(std::uint64_t seed, std::size_t count, std::uint8_t** out,
                                                             std::size_t* out_len) {
  if (out == nullptr || out_len == nullptr) return ffi::kInvalid;
  return ffi::guarded([&] {
    // An unrepresentable count (a negative Java int arrives as one) fails
    // before anything is allocated; an unallocatable one fails in allocation.
    const Result<std::vector<std::int32_t>> samples = reference::voices_samples(seed, count);
    if (!samples) return ffi::kFailed;
    Buffer bytes(4 * count);
    reference::ByteWriter w(bytes.data());
    for (const std::int32_t s : samples.value()) w.le32(static_cast<std::uint32_t>(s));
    return ffi::hand_off(std::move(bytes), out, out_len);
  });
}
