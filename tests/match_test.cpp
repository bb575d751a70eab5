// SPDX-License-Identifier: MIT
// Offset voting, ranking, the match stream and vesk_audio_match.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "c_out.hpp"
#include "ffi/index_builder.hpp"
#include "peaks/peaks.hpp"
#include "plain/plain_index.hpp"
#include "plain/plain_match.hpp"
#include "random_signatures.hpp"
#include "reference/match_stream.hpp"
#include "table/compact_index.hpp"
#include "table/index.hpp"
#include "table/match.hpp"
#include "table/reference_match.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"
#include "vesk_audio/vesk_audio_streams.h"

using vesk::peaks::Peak;
using vesk::peaks::Signature;
using vesk::table::Index;
using vesk::table::Match;
using vesk::table::Posting;

namespace vesk::table {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// Match. Failed comparisons then show the row's named fields instead of its raw bytes.
void PrintTo(const Match& m, std::ostream* os) {
  *os << "{offset " << m.offset << ", id " << m.id << ", score " << m.score << ", votes " << m.votes << "}";
}
}  // namespace vesk::table

namespace {

// Serves both as the last window number and as the top of the range for huge ids.
constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();

// A query and a table in which every listed (id, offset) is exactly one
// vote: vote k is a query peak at window 100 in band k whose band holds
// one posting, at window 100 - offset.
std::pair<Signature, Index> one_vote_each(const std::vector<std::pair<std::uint32_t, std::int64_t>>& votes) {
  Signature query;
  Index index;
  // k numbers the band as well as the vote, so no posting can meet a second query peak. The table
  // must have a list for every k.
  for (std::size_t k = 0; k < votes.size(); ++k) {
    query.peaks.push_back(Peak{100, static_cast<std::uint16_t>(k)});
    // The posting's window is the query window minus the offset: offset 5 gives 95 and offset -2
    // gives 102. Offsets above 100 would wrap the unsigned window.
    index.lists[k].push_back(Posting{static_cast<std::uint32_t>(100 - votes[k].second), votes[k].first});
  }
  query.frames = 101;
  return {query, index};
}

// Equal entries stay separate votes, because one_vote_each gives every list position its own band.
std::vector<std::pair<std::uint32_t, std::int64_t>> repeat(std::uint32_t id, std::int64_t offset, int n) {
  return std::vector<std::pair<std::uint32_t, std::int64_t>>(static_cast<std::size_t>(n), {id, offset});
}

template <class... V>
std::vector<std::pair<std::uint32_t, std::int64_t>> concat(const V&... parts) {
  // The fold over the comma operator appends the parts in argument order, which also fixes the
  // band each vote gets.
  std::vector<std::pair<std::uint32_t, std::int64_t>> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

// A long signature in bands 0..2, a peak every 1 to `step` windows.
Signature long_signature(std::mt19937_64& rng, std::uint32_t frames, std::uint32_t step) {
  Signature s;
  // The advance is at least 1, so windows strictly increase and no window holds two peaks. With
  // step 200 the mean gap is about 100 windows, or some 900 peaks in 90000 windows. step must not
  // be 0.
  for (std::uint32_t f = 0; f < frames; f += 1 + static_cast<std::uint32_t>(rng() % step)) {
    s.peaks.push_back(Peak{f, static_cast<std::uint16_t>(rng() % 3)});
  }
  s.frames = frames;
  return s;
}

// About three in four peaks of a random one of `refs`, shifted down by up to
// 50 windows: a query cut from a stored reference.
Signature cut_from(testsig::RandomSignatures& gen, const std::vector<Signature>& refs) {
  Signature query;
  // refs must not be empty, or refs.size() - 1 wraps around.
  const Signature& source = refs[gen.uniform(0, refs.size() - 1)];
  const auto shift = static_cast<std::uint32_t>(gen.uniform(0, 50));
  for (const Peak& p : source.peaks) {
    // The window test comes first so that the unsigned subtraction cannot wrap. With shift 30 a
    // reference peak at window 100 lands at 70, so the kept peaks all vote for offset -30 against
    // their source.
    if (p.frame >= shift && gen.uniform(0, 3) != 0) query.peaks.push_back(Peak{p.frame - shift, p.band});
  }
  return query;
}

}  // namespace

TEST(MatchSignature, BestOffsetScoreAndVotes) {
  struct Case {
    const char* name;
    // Pairs of (id, offset), the reverse of the first two fields of the expected Match rows.
    std::vector<std::pair<std::uint32_t, std::int64_t>> votes;
    std::vector<Match> want;
  };
  // The score is the votes at the best offset plus those at the offsets one below and one above;
  // votes counts all offsets of the id. In the second case -2 and 9 tie at 4 votes, the smaller
  // offset wins, and the score is 4 + 1 = 5 out of 9 votes. In the last case id 1 has the most
  // votes, 3, but ranks last because they lie 10 windows apart and score only 1.
  const Case cases[] = {
      {"3@5 and 3@6: the smaller offset wins, its neighbour scores",
       concat(repeat(4, 5, 3), repeat(4, 6, 3)),
       {{5, 4, 6, 6}}},
      {"4@-2, 1@-1, 4@9", concat(repeat(7, -2, 4), repeat(7, -1, 1), repeat(7, 9, 4)), {{-2, 7, 5, 9}}},
      {"both neighbours of the best",
       concat(repeat(1, 40, 2), repeat(1, 41, 3), repeat(1, 42, 2), repeat(1, 44, 1)),
       {{41, 1, 7, 8}}},
      {"ranked by score, not votes; equal scores by id",
       concat(repeat(2, 0, 2), repeat(1, 0, 1), repeat(1, 10, 1), repeat(1, 20, 1), repeat(0, 0, 1), repeat(0, 1, 1)),
       {{0, 0, 2, 2}, {0, 2, 2, 2}, {0, 1, 1, 3}}},
  };
  for (const Case& c : cases) {
    const auto [query, index] = one_vote_each(c.votes);
    EXPECT_EQ(vesk::table::match_signature(query, index), c.want) << c.name;
  }
}

TEST(MatchSignature, OffsetsAtTheWindowExtremes) {
  // The query's first window meets a posting at the last one and the other way round, so the
  // offsets are -4294967295 and 4294967295. Neither fits a signed 32-bit integer. Both rows score
  // 1, so id 3 comes before id 5.
  Signature query{{{0, 0}, {kTop, 1}}, kTop};
  Index index;
  index.lists[0] = {{kTop, 3}};
  index.lists[1] = {{0, 5}};
  const std::int64_t far = std::int64_t{kTop};
  EXPECT_EQ(vesk::table::match_signature(query, index), (std::vector<Match>{{-far, 3, 1, 1}, {far, 5, 1, 1}}));
}

TEST(MatchSignature, QueryPeaksWithoutAListCastNoVote) {
  Signature query{{{1, 300}}, 2};
  Index index;
  // 300 % 257 is 43, so list 43 holds a posting that a lookup wrapping the band number around 257
  // would find. The result must still be empty.
  index.lists[300 % 257] = {{1, 0}};
  EXPECT_TRUE(vesk::table::match_signature(query, index).empty());
  EXPECT_TRUE(vesk::table::match_signature(Signature{}, index).empty());
}

TEST(MatchSignature, SelfMatchAndDuplicateReferences) {
  const Signature clip = vesk::peaks::signature(testsig::tones(80000, 1, 21), 1).value();
  const Signature other = vesk::peaks::signature(testsig::tones(70000, 1, 22), 1).value();
  const std::size_t n = clip.peaks.size();
  // Guards against a clip with too few peaks, for which the checks below would mean little.
  ASSERT_GT(n, 20u);
  std::array<std::uint32_t, 59> per_band{};
  for (const Peak& p : clip.peaks) ++per_band[p.band];
  std::uint32_t squares = 0;
  // Matching a clip with itself pairs each peak with every peak of its band, so a band of c peaks
  // casts c * c votes. Bands with 3 and 2 peaks would give 9 + 4 = 13.
  for (const std::uint32_t c : per_band) squares += c * c;

  // A reference's id is its position in the list, so the two copies of the clip are 0 and 2.
  const std::vector<Match> ranked = vesk::table::match_signature(clip, vesk::table::build_index({clip, other, clip}));
  ASSERT_GE(ranked.size(), 2u);
  // Both copies lead, identical but for the id, the lower id first.
  EXPECT_EQ(ranked[0], (Match{0, 0, ranked[0].score, squares}));
  // Taking the score from the first row makes this check that both copies score the same.
  EXPECT_EQ(ranked[1], (Match{0, 2, ranked[0].score, squares}));
  // At offset 0 each of the n peaks meets itself; other pairs at offsets -1 to 1 can only add to
  // that.
  EXPECT_GE(ranked[0].score, n);
}

// The flat vote table against the map of maps, on random queries and tables:
// dense and sparse ids, narrow, wide and extreme window ranges, empty and
// duplicate references.
TEST(MatchSignature, AgreesWithThePlainVoteTable) {
  // The fixed seed makes every run draw the same rounds, so the round number in a failure is
  // enough to find the input again.
  testsig::RandomSignatures gen(20240611);
  for (int round = 0; round < 1500; ++round) {
    const auto span = gen.span();
    // One round in four draws bands up to 300, beyond the last list, to mix in peaks that cannot
    // vote.
    const std::uint64_t max_band = gen.uniform(0, 3) == 0 ? 300 : gen.uniform(0, 6);
    const Signature query =
        gen.signature(gen.uniform(0, 3) == 0 ? gen.uniform(0, 3) : gen.uniform(0, 120), span, max_band);

    Index index;
    if (gen.uniform(0, 1) == 0) {
      std::vector<Signature> refs;
      const std::uint64_t count = gen.uniform(0, 8);
      for (std::uint64_t r = 0; r < count; ++r) {
        if (!refs.empty() && gen.uniform(0, 4) == 0) {
          refs.push_back(refs[gen.uniform(0, refs.size() - 1)]);  // a duplicate reference
        } else {
          // One in five of these is drawn with size 0, so ids of references without peaks leave
          // gaps among the rows.
          refs.push_back(gen.signature(gen.uniform(0, 4) == 0 ? 0 : gen.uniform(1, 150), span, max_band));
        }
      }
      index = vesk::table::build_index(refs);
    } else {
      // A hand-made table: sparse or huge ids, repeated postings.
      const bool huge_ids = gen.uniform(0, 1) == 0;
      const std::uint64_t postings = gen.uniform(0, 400);
      for (std::uint64_t k = 0; k < postings; ++k) {
        // The huge ids step down from the top by 100000000. The largest step count, 20, takes off
        // 2000000000, so the subtraction cannot wrap.
        const auto id =
            static_cast<std::uint32_t>(huge_ids ? kTop - gen.uniform(0, 20) * 100000000u : gen.uniform(0, 12));
        // Bands past the end are clamped to list 256, because writing to lists[300] would be out
        // of bounds.
        index.lists[std::min<std::size_t>(gen.band(max_band), 256)].push_back(Posting{gen.frame(span, 0), id});
      }
      // Postings were drawn in random order, so each list is sorted before either matcher reads
      // it.
      for (auto& list : index.lists) std::sort(list.begin(), list.end());
    }
    ASSERT_EQ(vesk::table::match_signature(query, index), plain::match_signature(query, index)) << "round " << round;
  }
}

// Wide offset ranges holding more votes than slots, and references whose
// votes spread thinly over a wide range, next to each other in one table.
TEST(MatchSignature, AgreesWithThePlainVoteTableOnLongSignatures) {
  std::mt19937_64 rng(77);
  // About 900 peaks over three bands give the query roughly 300 per band. Against the first
  // reference that is near 3 * 300 * 300 = 270000 votes for about 180000 possible offsets. The
  // second reference has only about 100 peaks over 200000 windows, so its votes lie far apart.
  const Signature query = long_signature(rng, 90000, 200);
  const std::vector<Signature> refs = {long_signature(rng, 90000, 200), long_signature(rng, 200000, 4000), query};
  const Index index = vesk::table::build_index(refs);
  const std::vector<Match> want = plain::match_signature(query, index);
  EXPECT_EQ(vesk::table::match_signature(query, index), want);
  vesk::table::CompactIndex compact;
  // Appending in the order of refs gives the same ids as build_index, so one expected result
  // serves both tables.
  for (const Signature& s : refs) compact.append(s);
  EXPECT_EQ(compact.match(query), want);
}

// The band lists kept by the handle, appended one reference at a time and
// matched after every append against a table built afresh from the same
// signatures, and after the last one against the map of maps over the plain
// table. Queries are
// random or cut from a stored reference; peaks are as the signature
// computation makes them or unsorted with repeats.
TEST(CompactIndex, AgreesWithAFreshTableAndThePlainVoteTable) {
  testsig::RandomSignatures gen(4417);
  for (int round = 0; round < 200; ++round) {
    const auto span = gen.span();
    const std::uint64_t max_band = gen.uniform(0, 3) == 0 ? 300 : gen.uniform(0, 8);
    // Chosen once per round, so generated references and queries of a round are of the same kind.
    const bool raw = gen.uniform(0, 3) == 0;
    vesk::table::CompactIndex compact;
    std::vector<Signature> refs;
    const std::uint64_t count = gen.uniform(1, 10);
    for (std::uint64_t r = 0; r < count; ++r) {
      if (!refs.empty() && gen.uniform(0, 4) == 0) {
        refs.push_back(refs[gen.uniform(0, refs.size() - 1)]);
      } else {
        refs.push_back(gen.signature(gen.uniform(0, 4) == 0 ? 0 : gen.uniform(1, 200), span, max_band, raw));
      }
      compact.append(refs.back());

      // The query is drawn after the append, so refs is never empty when cut_from picks a source.
      const Signature query =
          gen.uniform(0, 2) == 0 ? cut_from(gen, refs) : gen.signature(gen.uniform(0, 120), span, max_band, raw);
      const std::vector<Match> got = compact.match(query);
      // Checking after every append catches lists that go wrong at an intermediate size, which a
      // single check at the end could miss.
      ASSERT_EQ(got, vesk::table::match_signature(query, vesk::table::build_index(refs)))
          << "round " << round << " reference " << r;
      // The plain table is consulted only once per round, when the last reference is in.
      if (r + 1 == count) {
        ASSERT_EQ(got, plain::match_signature(query, plain::build_index(refs))) << "round " << round;
      }
    }
  }
}

// One matcher kept over many references gives each the row the plain vote
// table gives it among all of them: random references (sorted or raw with
// repeats, bands past the lists, none voting), cut-out queries, and long
// references whose votes spread thinly over a wide range or crowd it.
TEST(ReferenceMatcher, AgreesWithThePlainVoteTableOneReferenceAtATime) {
  testsig::RandomSignatures gen(90817);
  std::mt19937_64 rng(5);
  for (int round = 0; round < 300; ++round) {
    const auto span = gen.span();
    const std::uint64_t max_band = gen.uniform(0, 3) == 0 ? 300 : gen.uniform(0, 8);
    const bool raw = gen.uniform(0, 3) == 0;
    std::vector<Signature> refs;
    const std::uint64_t count = gen.uniform(1, 8);
    for (std::uint64_t r = 0; r < count; ++r) {
      if (gen.uniform(0, 9) == 0) {
        // Long references use bands 0 to 2 only, whatever max_band the round has drawn.
        refs.push_back(
            long_signature(rng, gen.uniform(0, 1) == 0 ? 90000 : 200000, gen.uniform(0, 1) == 0 ? 200 : 4000));
      } else {
        refs.push_back(gen.signature(gen.uniform(0, 4) == 0 ? 0 : gen.uniform(1, 200), span, max_band, raw));
      }
    }
    // A third of the queries are cut from a reference. One in four of the others is limited to
    // bands 0 to 2, so that its peaks fall in the bands of the long references.
    const Signature query = gen.uniform(0, 2) == 0
                                ? cut_from(gen, refs)
                                : gen.signature(gen.uniform(0, 120), span, gen.uniform(0, 3) == 0 ? 2 : max_band, raw);
    // Built once, outside the loop, so anything one reference left behind in the matcher would
    // show up in the row of the next.
    vesk::table::ReferenceMatcher matcher(query);
    std::vector<Match> got;
    for (std::size_t r = 0; r < refs.size(); ++r) {
      // A reference without a result adds no row, just as it has none in the plain ranking.
      if (auto m = matcher.match(refs[r], static_cast<std::uint32_t>(r))) got.push_back(*m);
    }
    // Rows were collected in id order, and a stable sort by score alone keeps that order among
    // equal scores, as the ranking requires.
    std::stable_sort(got.begin(), got.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
    ASSERT_EQ(got, plain::match_signature(query, plain::build_index(refs))) << "round " << round;
  }
}

// Matches only read the index, so several may share one.
TEST(CompactIndex, ConcurrentMatchesGiveTheSequentialResults) {
  vesk::table::CompactIndex compact;
  std::vector<Signature> queries;
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    compact.append(vesk::peaks::signature(testsig::tones(60000, 1, 50 + seed), 1).value());
    queries.push_back(vesk::peaks::signature(testsig::tones(30000, 1, 50 + seed), 1).value());
  }
  std::vector<std::vector<Match>> want;
  // The expected results are computed on one thread before any other starts.
  for (const Signature& q : queries) want.push_back(compact.match(q));

  std::vector<std::vector<std::vector<Match>>> got(4);
  std::vector<std::thread> threads;
  // got already has its four elements, and each thread appends only to its own, so the threads
  // share nothing they write. The captured reference names the element itself and stays valid
  // after the loop moves on.
  for (auto& mine : got) {
    threads.emplace_back([&] {
      for (int pass = 0; pass < 5; ++pass) {
        for (const Signature& q : queries) mine.push_back(compact.match(q));
      }
    });
  }
  // All threads must finish before got is read, and a std::thread destroyed while still joinable
  // ends the program.
  for (std::thread& t : threads) t.join();
  for (const auto& mine : got) {
    ASSERT_EQ(mine.size(), 5 * queries.size());
    // Each pass appends one result per query in order, so with 6 queries result 13 belongs to
    // query 13 % 6 = 1.
    for (std::size_t k = 0; k < mine.size(); ++k) EXPECT_EQ(mine[k], want[k % queries.size()]);
  }
}

TEST(MatchStream, HeaderThenRowsWithTheIdFirst) {
  const Signature query{{{0, 1}, {3, 5}, {3, 9}}, 12};
  // Match puts the offset first but the stream puts the id first. The second row's bytes nearly
  // all differ, so a swapped field or a wrong byte order shows.
  const std::vector<Match> ranked = {{-1, 7, 3, 4}, {0x0102030405060708, 0x0A0B0C0D, 0xFFFFFFFE, 6}};
  const vesk::Buffer stream = vesk::reference::match_stream(query, ranked);
  // All integers are big-endian. The 12-byte header holds windows, peaks and rows; a row takes 20
  // bytes: id 4, offset 8 in two's complement, score 4 and votes 4. Two rows make 52 bytes.
  const std::vector<std::uint8_t> want = {
      0,    0,    0,    12,   0,    0,    0,    3,    0,    0,    0,    2,  // header
      0,    0,    0,    7,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0,    0,    0,    3,    0,    0,    0,    4,  // offset -1
      0x0A, 0x0B, 0x0C, 0x0D, 1,    2,    3,    4,    5,    6,    7,    8,
      0xFF, 0xFF, 0xFF, 0xFE, 0,    0,    0,    6,
  };
  EXPECT_EQ(std::vector<std::uint8_t>(stream.begin(), stream.end()), want);
  // Without peaks or rows the stream is still a full header, all zeros.
  const vesk::Buffer empty = vesk::reference::match_stream(Signature{}, {});
  EXPECT_EQ(std::vector<std::uint8_t>(empty.begin(), empty.end()), std::vector<std::uint8_t>(12, 0));
}

class CMatch : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
  // builder.
  void SetUp() override { ASSERT_NE(builder_, nullptr); }
  void TearDown() override { vesk_audio_index_free(builder_); }

  // Sizes are in bytes, four per sample, and the clip is passed as mono.
  std::int32_t add(const std::vector<std::uint8_t>& pcm) {
    return vesk_audio_index_add(builder_, pcm.data(), pcm.size(), 1);
  }
  std::int32_t match(const std::vector<std::uint8_t>& pcm, ctest::Out& out) {
    return vesk_audio_match(builder_, pcm.data(), pcm.size(), 1, &out.ptr, &out.len);
  }

  IndexBuilder* builder_ = vesk_audio_index_new();
  // Must stay declared before clip_, whose initialiser reads it; members are initialised in
  // declaration order.
  const std::vector<std::int32_t> clip_samples_ = testsig::tones(40000, 1, 31);
  const std::vector<std::uint8_t> clip_ = testsig::to_le_bytes(clip_samples_);
};

TEST_F(CMatch, ArgumentChecksLeaveOutputsUntouched) {
  ctest::Out out;
  std::size_t len = 0;
  std::uint8_t* ptr = nullptr;
  // Twelve bytes are three whole samples but one and a half stereo frames. That gives -2, while
  // the 6 bytes below, not a whole number of samples, give -1.
  const std::vector<std::uint8_t> three(12, 0);
  EXPECT_EQ(vesk_audio_match(nullptr, clip_.data(), clip_.size(), 1, &out.ptr, &out.len), -1);
  EXPECT_EQ(vesk_audio_match(builder_, nullptr, 0, 1, &out.ptr, &out.len), -1);
  // Here only one of the two outputs is passed, so plain locals stand in for out and are checked
  // at the end.
  EXPECT_EQ(vesk_audio_match(builder_, clip_.data(), clip_.size(), 1, nullptr, &len), -1);
  EXPECT_EQ(vesk_audio_match(builder_, clip_.data(), clip_.size(), 1, &ptr, nullptr), -1);
  EXPECT_EQ(vesk_audio_match(builder_, clip_.data(), clip_.size(), 0, &out.ptr, &out.len), -1);
  // 65536 is one more than a 16-bit channel count can hold.
  EXPECT_EQ(vesk_audio_match(builder_, clip_.data(), clip_.size(), 65536, &out.ptr, &out.len), -1);
  EXPECT_EQ(vesk_audio_match(builder_, clip_.data(), 6, 1, &out.ptr, &out.len), -1);
  EXPECT_EQ(vesk_audio_match(builder_, three.data(), three.size(), 2, &out.ptr, &out.len), -2);
  EXPECT_TRUE(out.untouched());
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(ptr, nullptr);
}

TEST_F(CMatch, EmptyIndexAndShortQueryGiveNoRows) {
  const Signature sig = vesk::peaks::signature(clip_samples_, 1).value();
  ctest::Out empty_index;
  ASSERT_EQ(match(clip_, empty_index), 0);
  ASSERT_EQ(empty_index.len, 12u);
  // rows starts at 9 so that the 0 expected below must have been written by the call.
  std::uint32_t windows = 0, peaks = 0, rows = 9;
  ASSERT_EQ(vesk_audio_match_info(empty_index.ptr, empty_index.len, &windows, &peaks, &rows), 0);
  EXPECT_EQ(windows, sig.frames);
  EXPECT_EQ(peaks, sig.peaks.size());
  EXPECT_EQ(rows, 0u);

  // With a clip stored, the missing rows below can only come from the query.
  ASSERT_EQ(add(clip_), 0);
  ctest::Out short_query;
  // 4095 samples of 4 bytes are one short of the first 4096-sample window, so the query has no
  // windows and no peaks.
  ASSERT_EQ(match(std::vector<std::uint8_t>(clip_.begin(), clip_.begin() + 4095 * 4), short_query), 0);
  EXPECT_EQ(short_query.bytes(), std::vector<std::uint8_t>(12, 0));
}

TEST_F(CMatch, StreamRanksTheCurrentContents) {
  const auto other_samples = testsig::tones(50000, 1, 32);
  // Added first, so it takes id 0 and the clip added later takes id 1.
  ASSERT_EQ(add(testsig::to_le_bytes(other_samples)), 0);
  ctest::Out before;
  ASSERT_EQ(match(clip_, before), 0);

  // The clip added between two matches takes part in the second.
  ASSERT_EQ(add(clip_), 0);
  ctest::Out after;
  ASSERT_EQ(match(clip_, after), 0);
  const Signature query = vesk::peaks::signature(clip_samples_, 1).value();
  const std::vector<Signature> stored = {vesk::peaks::signature(other_samples, 1).value(), query};
  // The expected bytes come from a table built afresh in the order of the adds, so ids and ranking
  // must agree as well as the format.
  const vesk::Buffer want =
      vesk::reference::match_stream(query, vesk::table::match_signature(query, vesk::table::build_index(stored)));
  EXPECT_EQ(after.bytes(), std::vector<std::uint8_t>(want.begin(), want.end()));
  std::uint32_t rows_before = 0, rows_after = 0, id = 9;
  std::int64_t offset = 9;
  // The counts that are not wanted are passed as null.
  ASSERT_EQ(vesk_audio_match_info(before.ptr, before.len, nullptr, nullptr, &rows_before), 0);
  ASSERT_EQ(vesk_audio_match_info(after.ptr, after.len, nullptr, nullptr, &rows_after), 0);
  // The clip matches itself, so adding it must bring exactly one new row.
  EXPECT_EQ(rows_after, rows_before + 1);
  ASSERT_EQ(vesk_audio_match_row(after.ptr, after.len, 0, &id, &offset, nullptr, nullptr), 0);
  EXPECT_EQ(id, 1u);  // the clip itself ranks first
  EXPECT_EQ(offset, 0);
}
