// SPDX-License-Identifier: MIT
// Whether two signatures hold the same recording (another file, format or
// rate of the same audio): of similar length, and every stretch of one
// found in the other at the same time, from start to end.
#pragma once

#include "peaks/peaks.hpp"

namespace vesk::tool {

// The stretches compared, in analysis windows (about 5 s), and the share
// of a stretch's peaks that must vote for its own time in the other.
inline constexpr std::uint32_t kSameStretch = 108;
inline constexpr double kSameVoteShare = 0.2;

bool same_recording(const peaks::Signature& a, const peaks::Signature& b);

}  // namespace vesk::tool
