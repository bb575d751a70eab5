// SPDX-License-Identifier: MIT
// Exit codes of the vesk tool. When several outcomes meet in one run, the
// highest code wins: a database error hides an unreadable file, which hides
// a query without a match.
#pragma once

namespace vesk::cli {

inline constexpr int kExitOk = 0;        // done; identify: at least one query matched
inline constexpr int kExitNoMatch = 1;   // identify or monitor: nothing was identified
inline constexpr int kExitUsage = 2;     // unknown option, malformed number, missing or extra argument
inline constexpr int kExitBadInput = 3;  // some input could not be read; the rest was processed
inline constexpr int kExitDatabase = 4;  // the reference library could not be opened, read or written
inline constexpr int kExitFailure = 5;   // anything else: an output file not written, memory exhausted

// Folds an outcome into the run's exit code.
inline void raise_exit(int& code, int outcome) {
  if (outcome > code) code = outcome;
}

}  // namespace vesk::cli
