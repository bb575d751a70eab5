// SPDX-License-Identifier: MIT
// Invariant checks for the fuzz targets: a broken one aborts, which libFuzzer
// and the replay runner both report as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz
