// SPDX-License-Identifier: MIT
// The pieces every exported function shares: status codes, the argument
// checks of PCM input, the output hand-off and the catch-all boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "buffer.hpp"
#include "vesk_audio/vesk_audio.h"

namespace vesk::ffi {

inline constexpr std::int32_t kOk = VESK_AUDIO_OK;
inline constexpr std::int32_t kInvalid = VESK_AUDIO_INVALID_ARGUMENT;
inline constexpr std::int32_t kFailed = VESK_AUDIO_FAILED;

// Address handed out for a result of zero bytes; never dereferenced.
inline std::uint8_t* empty_placeholder() { return reinterpret_cast<std::uint8_t*>(std::uintptr_t{1}); }

// The range checks on PCM input: channel count 1..65535, whole 4-byte samples.
inline bool pcm_args_valid(std::size_t pcm_len, std::uint32_t channels) {
  return channels >= 1 && channels <= 65535 && pcm_len % 4 == 0;
}

// Stores the buffer through the output parameters; the caller now owns it.
inline std::int32_t hand_off(Buffer&& buf, std::uint8_t** out, std::size_t* out_len) {
  const std::size_t len = buf.size();
  std::uint8_t* p = len == 0 ? empty_placeholder() : buf.release();
  *out = p;
  *out_len = len;
  return kOk;
}

// Runs the body of an exported function; nothing thrown inside (allocation
// failure included) gets past the boundary, it becomes -2.
template <class Body>
std::int32_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return kFailed;
  }
}

}  // namespace vesk::ffi
