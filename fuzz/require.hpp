// SPDX-License-Identifier: MIT
// Invariant checks for the fuzz targets: a broken one aborts, which libFuzzer
// and the replay runner both report as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Output variables of an export preset to values a call never stores, so a
// failed call can be shown to have left them alone.
struct Out {
  std::uint8_t* ptr = nullptr;
  std::size_t len = 3;
  bool untouched() const { return ptr == nullptr && len == 3; }
};

}  // namespace fuzz
