// SPDX-License-Identifier: MIT
// Output variables of a C call, preset to a sentinel so that a test can tell
// whether the call wrote them; a buffer handed out is released at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk_audio/vesk_audio.h"

namespace ctest {

inline std::uint8_t* const kSentinel = reinterpret_cast<std::uint8_t*>(std::uintptr_t{0xDEAD});

struct Out {
  std::uint8_t* ptr = kSentinel;
  std::size_t len = 777;
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() {
    if (ptr != kSentinel) vesk_audio_free(ptr, len);
  }
  std::vector<std::uint8_t> bytes() const { return {ptr, ptr + len}; }
  bool untouched() const { return ptr == kSentinel && len == 777; }
};

// Big-endian reads from a result stream.
inline std::uint64_t be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace ctest
