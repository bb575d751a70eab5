// SPDX-License-Identifier: MIT
#include "confidence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace vesk::tool {
namespace {

// The table the bindings' ports check too: the exact doubles of the rule.
struct Case {
  std::uint32_t peaks, best, runner_up;
  double want;
};

TEST(Confidence, Table) {
  const Case cases[] = {
      {0, 0, 0, 0.0},                      // no peaks: nothing to say
      {0, 5, 3, 0.0},                      //
      {100, 100, 0, 1.0},                  // every peak aligned, lone reference
      {100, 25, 0, 0.0},                   // at the chance floor
      {100, 40, 10, 15.0 / 75.0},          // floor above the runner-up
      {100, 80, 60, 20.0 / 75.0},          // runner-up above the floor
      {100, 36, 10, 11.0 / 75.0},          // just below the threshold
      {100, 37, 10, 12.0 / 75.0},          //
      {1000, 207, 0, 0.0},                 // dithered near-silence: many peaks, chance score
      {1000, 207, 180, 0.0},               //
      {300, 151, 139, 12.0 / 225.0},       // two wrong references close together
      {10, 30, 0, 1.0},                    // more than the peaks (cannot come from voting): clamped
      {100, 10, 50, 0.0},                  // runner-up above the best (not a ranking): clamped
      {4000000000u, 4000000000u, 0, 1.0},  // no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.peaks << " " << c.best << " " << c.runner_up);
    EXPECT_EQ(confidence(c.peaks, c.best, c.runner_up), c.want);
  }
}

TEST(Confidence, ThresholdIsInclusive) {
  EXPECT_TRUE(is_match(kMatchThreshold));
  EXPECT_FALSE(is_match(std::nextafter(kMatchThreshold, 0.0)));
  EXPECT_FALSE(is_match(confidence(100, 36, 10)));
  EXPECT_TRUE(is_match(confidence(100, 37, 10)));
}

TEST(Confidence, RisesWithTheBestAndFallsWithTheRunnerUp) {
  for (std::uint32_t peaks : {1u, 7u, 64u, 999u}) {
    for (std::uint32_t best = 0; best <= peaks; best += 1 + peaks / 50) {
      for (std::uint32_t second = 0; second <= best; second += 1 + peaks / 50) {
        const double c = confidence(peaks, best, second);
        ASSERT_GE(c, 0.0);
        ASSERT_LE(c, 1.0);
        if (best < peaks) {
          ASSERT_GE(confidence(peaks, best + 1, second), c);
        }
        if (second > 0) {
          ASSERT_GE(confidence(peaks, best, second - 1), c);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk::tool
