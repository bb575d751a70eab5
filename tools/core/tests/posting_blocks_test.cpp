// SPDX-License-Identifier: MIT
// A block of postings gives back exactly the postings it was made from,
// each combination's group found and counted on its own, and damaged bytes
// are refused rather than read past their end.
#include "posting_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using vesk::tool::kBlockKeyBits;
using vesk::tool::kPlaceBits;
using vesk::tool::kResidualBits;
using vesk::tool::kWindowBits;
using vesk::tool::Posting;

constexpr std::uint32_t kBlock = 777;  // every posting's block but the extremes'

// A posting at `place` (key's low bits, then residual) of block `block`.
Posting at(std::uint64_t place, std::uint64_t id, std::uint64_t window, std::uint32_t block = kBlock) {
  const auto key = static_cast<std::uint32_t>(block << kBlockKeyBits | place >> kResidualBits);
  const std::uint64_t residual = place & ((1u << kResidualBits) - 1);
  return {key, residual << (64 - kResidualBits) | id << kWindowBits | window};
}

std::uint64_t place_of(const Posting& p) {
  return std::uint64_t{p.key & ((1u << kBlockKeyBits) - 1)} << kResidualBits | p.value >> (64 - kResidualBits);
}

std::vector<Posting> sorted_unique(std::vector<Posting> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The plain reading: the postings at `place` picked out of the block's.
std::vector<std::uint64_t> plain_group(const std::vector<Posting>& postings, std::uint64_t place) {
  std::vector<std::uint64_t> out;
  for (const Posting& p : postings)
    if (place_of(p) == place) out.push_back(p.value & ((std::uint64_t{1} << (64 - kResidualBits)) - 1));
  return out;
}

TEST(PostingBlocks, RoundTripAndGroupsEqualThePlainReading) {
  std::mt19937_64 rng(17);
  constexpr std::uint64_t kLastPlace = (1u << kPlaceBits) - 1;
  constexpr std::uint32_t kLastBlock = (1u << (32 - kPlaceBits)) - 1;
  std::vector<std::pair<std::string, std::pair<std::uint32_t, std::vector<Posting>>>> cases = {
      {"one posting", {kBlock, {at(5, 7, 9)}}},
      {"extremes of the first block",
       {0, {at(0, 0, 0, 0), at(0, 0, 1, 0), at(0, 0xffffffffu, (1u << 20) - 1, 0), at(kLastPlace, 0, 0, 0)}}},
      {"extremes of the last block",
       {kLastBlock, {at(0, 0, 0, kLastBlock), at(kLastPlace, 0xffffffffu, (1u << 20) - 1, kLastBlock)}}},
      {"one id, many windows", {kBlock, {at(3, 42, 0), at(3, 42, 1), at(3, 42, 2), at(3, 42, 1000)}}},
      {"one window, many ids", {kBlock, {at(3, 1, 77), at(3, 2, 77), at(3, 1000000, 77), at(9, 2, 77)}}},
      {"the same residual under two keys",
       {kBlock, {at(7, 1, 1), at(4096 + 7, 1, 1), at(((1u << kBlockKeyBits) - 1) * 4096 + 7, 2, 3)}}},
  };
  std::vector<Posting> dense, sparse, spread;
  for (int i = 0; i < 3000; ++i) dense.push_back(at(rng() % 40, rng() % 10000, rng() % (1u << 20)));
  for (int i = 0; i < 300; ++i) sparse.push_back(at(rng() % (kLastPlace + 1), rng() % 0xffffffffu, rng() % (1u << 20)));
  // Tens of thousands of groups: many sections, as in a large library.
  for (int i = 0; i < 80000; ++i) spread.push_back(at(rng() % (kLastPlace + 1), rng() % 100000, rng() % 6000));
  cases.push_back({"dense, like a large library", {kBlock, dense}});
  cases.push_back({"sparse", {kBlock, sparse}});
  cases.push_back({"every place, like a large library's block", {kBlock, spread}});
  for (auto& [what, c] : cases) {
    const std::uint32_t block = c.first;
    const std::vector<Posting> postings = sorted_unique(c.second);
    std::vector<std::uint8_t> bytes;
    vesk::tool::encode_block(postings.data(), postings.size(), bytes);
    std::vector<Posting> back;
    ASSERT_TRUE(vesk::tool::decode_block(bytes.data(), bytes.size(), block, back)) << what;
    EXPECT_EQ(back, postings) << what;
    // Every place present and some absent, below, between and above.
    std::vector<std::uint64_t> places = {kLastPlace - 1, kLastPlace};
    for (const std::uint64_t r : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 10u, 39u, 40u, 4095u, 4096u, 4103u})
      if (r < kLastPlace) places.push_back(r);
    for (const Posting& p : postings) places.push_back(place_of(p));
    if (places.size() > 3000) places.resize(3000);
    for (const std::uint64_t r : places) {
      vesk::tool::BlockGroup g;
      ASSERT_TRUE(vesk::tool::find_group(bytes.data(), bytes.size(), static_cast<std::uint32_t>(r), g)) << what;
      const std::vector<std::uint64_t> want = plain_group(postings, r);
      EXPECT_EQ(g.count, want.size()) << what << ", place " << r;
      std::vector<std::uint64_t> got;
      EXPECT_TRUE(vesk::tool::each_in_group(g, [&](std::uint64_t p) { got.push_back(p); })) << what;
      EXPECT_EQ(got, want) << what << ", place " << r;
    }
    vesk::tool::BlockGroup g;
    EXPECT_FALSE(vesk::tool::find_group(bytes.data(), bytes.size(), kLastPlace + 1, g)) << what;
  }
  // Dense postings cost a few bytes each, not the eight of a plain word.
  std::vector<std::uint8_t> bytes;
  const auto postings = sorted_unique(dense);
  vesk::tool::encode_block(postings.data(), postings.size(), bytes);
  EXPECT_LT(bytes.size(), postings.size() * 5);
}

// Cut or damaged bytes are refused or read as other postings, never read
// beyond the block (the sanitizer builds see every read).
TEST(PostingBlocks, CutAndDamagedBlocksAreRefusedWithinTheirBytes) {
  // A block of one section, and one of many.
  std::vector<Posting> few, many;
  for (std::uint64_t i = 0; i < 60; ++i) few.push_back(at(i % 7 * 100, i * 13, i * 1001 % (1u << 20)));
  for (std::uint64_t i = 0; i < 200; ++i)
    many.push_back(at(i * 331 % (1u << kPlaceBits), i * 13, i * 1001 % (1u << 20)));
  for (auto postings : {few, many}) {
    postings = sorted_unique(postings);
    std::vector<std::uint8_t> bytes;
    vesk::tool::encode_block(postings.data(), postings.size(), bytes);
    for (std::size_t len = 1; len < bytes.size(); ++len) {
      // A copy of exactly the cut length, so that a read past it is caught by
      // the sanitizers.
      const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
      std::vector<Posting> back;
      // A cut between groups leaves a shorter block: the first groups only.
      if (vesk::tool::decode_block(cut.data(), cut.size(), kBlock, back)) {
        ASSERT_LT(back.size(), postings.size()) << "cut to " << len;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), postings.begin())) << "cut to " << len;
        EXPECT_NE(place_of(back.back()), place_of(postings[back.size()])) << "cut to " << len;
      }
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      std::vector<std::uint8_t> bad = bytes;
      bad[i] ^= 0x80;
      std::vector<Posting> back;
      const bool whole = vesk::tool::decode_block(bad.data(), bad.size(), kBlock, back);
      if (whole) {
        EXPECT_NE(back, postings) << "byte " << i;
      }
      // A lookup of a damaged block reads what the whole reading reads, or fails.
      for (std::uint32_t r = 0; r < (1u << kPlaceBits); r += postings.size() < 100 ? 100u : 331u * 11u) {
        vesk::tool::BlockGroup g;
        std::vector<std::uint64_t> got;
        const bool read = vesk::tool::find_group(bad.data(), bad.size(), r, g) &&
                          vesk::tool::each_in_group(g, [&](std::uint64_t p) { got.push_back(p); });
        if (whole && read) {
          EXPECT_EQ(got, plain_group(back, r)) << "byte " << i << ", place " << r;
        }
      }
    }
  }
}

}  // namespace
