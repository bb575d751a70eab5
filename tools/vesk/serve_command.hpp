// SPDX-License-Identifier: MIT
// What `vesk serve` and the program that serves, vesk-serve, both say of it.
#pragma once

namespace vesk::cli {

inline constexpr const char* kServeSummary = "Serve a reference library over HTTP with JSON answers";

}  // namespace vesk::cli
