// SPDX-License-Identifier: MIT
// A key's block of postings gives back exactly the postings it was made
// from, each combination's group found and counted on its own, and damaged
// bytes are refused rather than read past their end.
#include "posting_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using vesk::tool::kResidualBits;
using vesk::tool::kWindowBits;

std::uint64_t word(std::uint64_t residual, std::uint64_t id, std::uint64_t window) {
  return residual << (64 - kResidualBits) | id << kWindowBits | window;
}

std::vector<std::uint64_t> sorted_unique(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The plain reading: the postings of `residual` picked out of the words.
std::vector<std::uint64_t> plain_group(const std::vector<std::uint64_t>& words, std::uint64_t residual) {
  std::vector<std::uint64_t> out;
  for (const std::uint64_t w : words)
    if (w >> (64 - kResidualBits) == residual) out.push_back(w & ((std::uint64_t{1} << (64 - kResidualBits)) - 1));
  return out;
}

TEST(PostingBlocks, RoundTripAndGroupsEqualThePlainReading) {
  std::mt19937_64 rng(17);
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases = {
      {"one posting", {word(5, 7, 9)}},
      {"extremes",
       {word(0, 0, 0), word(0, 0, 1), word(0, 0xffffffffu, (1u << 20) - 1), word(4095, 0, 0),
        word(4095, 0xffffffffu, (1u << 20) - 1)}},
      {"one id, many windows", {word(3, 42, 0), word(3, 42, 1), word(3, 42, 2), word(3, 42, 1000)}},
      {"one window, many ids", {word(3, 1, 77), word(3, 2, 77), word(3, 1000000, 77), word(9, 2, 77)}},
  };
  std::vector<std::uint64_t> dense, sparse;
  for (int i = 0; i < 3000; ++i) dense.push_back(word(rng() % 40, rng() % 10000, rng() % (1u << 20)));
  for (int i = 0; i < 300; ++i) sparse.push_back(word(rng() % 4096, rng() % 0xffffffffu, rng() % (1u << 20)));
  std::vector<std::uint64_t> spread;  // thousands of groups: many sections
  for (int i = 0; i < 20000; ++i) spread.push_back(word(rng() % 4096, rng() % 100000, rng() % 6000));
  cases.push_back({"dense, like a large library", dense});
  cases.push_back({"sparse", sparse});
  cases.push_back({"every residual, like a large library's block", spread});
  for (auto& [what, words] : cases) {
    words = sorted_unique(words);
    std::vector<std::uint8_t> block;
    vesk::tool::encode_block(words.data(), words.size(), block);
    std::vector<std::uint64_t> back;
    ASSERT_TRUE(vesk::tool::decode_block(block.data(), block.size(), back)) << what;
    EXPECT_EQ(back, words) << what;
    // Every residual present and some absent, below, between and above.
    std::vector<std::uint64_t> residuals = {0, 1, 2, 3, 4, 5, 8, 9, 10, 39, 40, 4094, 4095};
    for (const std::uint64_t w : words) residuals.push_back(w >> (64 - kResidualBits));
    for (const std::uint64_t r : residuals) {
      vesk::tool::BlockGroup g;
      ASSERT_TRUE(vesk::tool::find_group(block.data(), block.size(), static_cast<std::uint32_t>(r), g)) << what;
      const std::vector<std::uint64_t> want = plain_group(words, r);
      EXPECT_EQ(g.count, want.size()) << what << ", residual " << r;
      std::vector<std::uint64_t> got;
      EXPECT_TRUE(vesk::tool::each_in_group(g, [&](std::uint64_t p) { got.push_back(p); })) << what;
      EXPECT_EQ(got, want) << what << ", residual " << r;
    }
  }
  // Dense postings cost a few bytes each, not the eight of a plain word.
  std::vector<std::uint8_t> block;
  const auto words = sorted_unique(dense);
  vesk::tool::encode_block(words.data(), words.size(), block);
  EXPECT_LT(block.size(), words.size() * 5);
}

// Cut or damaged bytes are refused or read as other postings, never read
// beyond the block (the sanitizer builds see every read).
TEST(PostingBlocks, CutAndDamagedBlocksAreRefusedWithinTheirBytes) {
  // A block of one section, and one of many.
  std::vector<std::uint64_t> few, many;
  for (std::uint64_t i = 0; i < 60; ++i) few.push_back(word(i % 7 * 100, i * 13, i * 1001 % (1u << 20)));
  for (std::uint64_t i = 0; i < 200; ++i) many.push_back(word(i * 37 % 4096, i * 13, i * 1001 % (1u << 20)));
  for (auto words : {few, many}) {
    words = sorted_unique(words);
    std::vector<std::uint8_t> block;
    vesk::tool::encode_block(words.data(), words.size(), block);
    for (std::size_t len = 1; len < block.size(); ++len) {
      // A copy of exactly the cut length, so that a read past it is caught by
      // the sanitizers.
      const std::vector<std::uint8_t> cut(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(len));
      std::vector<std::uint64_t> back;
      // A cut between groups leaves a shorter block: the first groups only.
      if (vesk::tool::decode_block(cut.data(), cut.size(), back)) {
        ASSERT_LT(back.size(), words.size()) << "cut to " << len;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), words.begin())) << "cut to " << len;
        EXPECT_NE(back.back() >> (64 - kResidualBits), words[back.size()] >> (64 - kResidualBits)) << "cut to " << len;
      }
    }
    for (std::size_t i = 0; i < block.size(); ++i) {
      std::vector<std::uint8_t> bad = block;
      bad[i] ^= 0x80;
      std::vector<std::uint64_t> back;
      const bool whole = vesk::tool::decode_block(bad.data(), bad.size(), back);
      if (whole) {
        EXPECT_NE(back, words) << "byte " << i;
      }
      // A lookup of a damaged block reads what the whole reading reads, or fails.
      for (std::uint32_t r = 0; r < 4096; r += words.size() < 100 ? 100u : 37u * 11u) {
        vesk::tool::BlockGroup g;
        std::vector<std::uint64_t> got;
        const bool read = vesk::tool::find_group(bad.data(), bad.size(), r, g) &&
                          vesk::tool::each_in_group(g, [&](std::uint64_t p) { got.push_back(p); });
        if (whole && read) {
          EXPECT_EQ(got, plain_group(back, r)) << "byte " << i << ", residual " << r;
        }
      }
    }
  }
}

}  // namespace
