// SPDX-License-Identifier: MIT
#include "sharded_index.hpp"

#include <gtest/gtest.h>

#include "ffi/index_builder.hpp"
#include "tool_files.hpp"

namespace {

using vesk::peaks::Signature;
using vesk::tool::Row;

Signature sig_of(const std::vector<std::int32_t>& s) { return vesk::peaks::signature(s, 1).value(); }

// Sharding changes nothing: for every shard count the rows, their order
// included, are those of one index holding every reference. The set has
// equal references (tied scores), one too short to match, and references of
// many lengths; the queries hit one, several or none of them.
TEST(ShardedIndex, EqualsOneIndexHoldingAll) {
  std::vector<Signature> refs;
  for (std::uint64_t seed = 100; seed < 113; ++seed) {
    refs.push_back(sig_of(tooltest::voices(seed, (3 + seed % 7) * 44100)));
  }
  refs.push_back(sig_of(tooltest::voices(500, 3000)));  // shorter than one window
  refs.push_back(refs[4]);                              // the same as reference 4
  refs.push_back(refs[9]);

  std::vector<Signature> queries;
  for (std::size_t r : {0u, 4u, 9u, 12u}) {
    const std::vector<std::int32_t> whole = tooltest::voices(100 + r, (3 + (100 + r) % 7) * 44100);
    const std::size_t start = 3 * 2048 + 311 * r;
    queries.push_back(sig_of({whole.begin() + static_cast<std::ptrdiff_t>(start), whole.end()}));
  }
  queries.push_back(sig_of(tooltest::voices(999, 5 * 44100)));  // in none of them
  std::vector<std::int32_t> mixed = tooltest::voices(101, 4 * 44100);
  const std::vector<std::int32_t> other = tooltest::voices(107, 4 * 44100);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = mixed[i] / 2 + other[i] / 2;
  queries.push_back(sig_of(mixed));

  IndexBuilder single;
  for (const Signature& s : refs) ASSERT_TRUE(vesk::ffi::index_append(single, s).ok());

  for (std::size_t k : {1u, 2u, 3u, 5u, 16u, 40u}) {
    SCOPED_TRACE(k);
    vesk::tool::ShardedIndex sharded(k);
    for (std::size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(sharded.add(refs[i]), i);
    EXPECT_EQ(sharded.size(), refs.size());
    for (const Signature& q : queries) {
      std::vector<Row> expected;
      for (const vesk::table::Match& m : vesk::ffi::index_match(single, q)) {
        expected.push_back(Row{m.id, m.offset, m.score, m.votes});
      }
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(sharded.match(q), expected);
    }
  }
}

TEST(ShardedIndex, EmptyIndexGivesNoRows) {
  const vesk::tool::ShardedIndex index(4);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.match(sig_of(tooltest::voices(1, 44100))).empty());
}

}  // namespace
