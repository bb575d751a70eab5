// SPDX-License-Identifier: MIT
// Output variables of a C call, preset to a sentinel so that a test can tell
// whether the call wrote them; a buffer handed out passes to a
// vesk_audio::Buffer at the end. Streams are read with vesk_audio_streams.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk_audio/vesk_audio.hpp"

namespace ctest {

inline std::uint8_t* const kSentinel = reinterpret_cast<std::uint8_t*>(std::uintptr_t{0xDEAD});

struct Out {
  std::uint8_t* ptr = kSentinel;
  std::size_t len = 777;
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() {
    if (ptr != kSentinel) vesk_audio::Buffer(ptr, len).reset();
  }
  std::vector<std::uint8_t> bytes() const { return {ptr, ptr + len}; }
  bool untouched() const { return ptr == kSentinel && len == 777; }
};

}  // namespace ctest
