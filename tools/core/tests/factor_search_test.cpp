// SPDX-License-Identifier: MIT
#include "factor_search.hpp"

#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

#include "sharded_index.hpp"
#include "tool_files.hpp"

namespace {

using vesk::peaks::Peak;
using vesk::peaks::Signature;
using namespace vesk::tool;
using tooltest::sped_up;

Signature sig_of(const std::vector<std::int32_t>& s) { return vesk::peaks::signature(s, 1).value(); }

TEST(FactorSearch, RescaleAndExcerpt) {
  Signature s;
  s.frames = 10;
  s.peaks = {{0, 5}, {1, 7}, {2, 3}, {3, 7}, {9, 1}};
  struct Case {
    double scale;
    std::uint32_t frames;
    std::vector<Peak> peaks;
  };
  for (const Case& c : {
           // Frames round half away from zero; peaks that meet are kept once
           // and come out in order even when their bands cross. The last
           // peak rounding onto the window count (9 * 0.5 against 10 * 0.5)
           // moves the count past it.
           Case{0.5, 6, {{0, 5}, {1, 3}, {1, 7}, {2, 7}, {5, 1}}},
           Case{0.54, 6, {{0, 5}, {1, 3}, {1, 7}, {2, 7}, {5, 1}}},
           Case{0.9, 9, {{0, 5}, {1, 7}, {2, 3}, {3, 7}, {8, 1}}},
           Case{1.05, 11, {{0, 5}, {1, 7}, {2, 3}, {3, 7}, {9, 1}}},
           Case{1.5, 15, {{0, 5}, {2, 7}, {3, 3}, {5, 7}, {14, 1}}},
       }) {
    const Signature r = rescale_times(s, c.scale);
    EXPECT_EQ(r.frames, c.frames) << c.scale;
    EXPECT_EQ(r.peaks, c.peaks) << c.scale;
  }
  // Every peak stays inside the rescaled windows (a signature stream with
  // one past them does not parse) at the search's factors, for any length,
  // and the count grows past round(frames * scale) only for that.
  for (std::uint32_t frames = 1; frames <= 300; ++frames) {
    Signature last;
    last.frames = frames;
    last.peaks = {{0, 2}, {frames - 1, 4}};
    for (int k = -20; k <= 20; ++k) {
      const double scale = 1.0 + 0.005 * k;
      const Signature r = rescale_times(last, scale);
      const auto rounded = static_cast<std::uint32_t>(std::lround(frames * scale));
      ASSERT_LT(r.peaks.back().frame, r.frames) << frames << " " << scale;
      EXPECT_EQ(r.frames, std::max(rounded, r.peaks.back().frame + 1)) << frames << " " << scale;
    }
  }
  const Signature e = excerpt(s, 1, 3);
  EXPECT_EQ(e.frames, 3u);
  EXPECT_EQ(e.peaks, (std::vector<Peak>{{0, 7}, {1, 3}, {2, 7}}));
  EXPECT_EQ(excerpt(s, 8, 5).frames, 2u);  // cut at the end
  EXPECT_EQ(excerpt(s, 8, 5).peaks, (std::vector<Peak>{{1, 1}}));
  EXPECT_EQ(excerpt(s, 10, 5).frames, 0u);
}

TEST(FactorSearch, ParseRange) {
  for (const auto& [text, lo, hi] : std::vector<std::tuple<std::string, double, double>>{
           {"0.9:1.1", 0.9, 1.1}, {"0.5:2", 0.5, 2.0}, {"0.97:1.03", 0.97, 1.03}}) {
    auto r = parse_range(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r.value().lo, lo);
    EXPECT_EQ(r.value().hi, hi);
  }
  for (const std::string bad :
       {"", "1.1", "0.9:", ":1.1", "1.1:0.9", "0.4:1.1", "0.9:2.5", "1:1.1", "0.9:1", "0.9:1.1x", "a:b", "0.9;1.1"}) {
    EXPECT_FALSE(parse_range(bad)) << bad;
  }
}

// Six synthesised references of 30 s; queries are 8 s cut from one of them
// at 9.5 s and then changed.
struct Library {
  std::vector<std::vector<std::int32_t>> audio;
  std::vector<Signature> sigs;
  ShardedIndex index{2};

  Library() {
    for (std::uint64_t seed = 40; seed < 46; ++seed) {
      audio.push_back(tooltest::voices(seed, 30 * 44100));
      sigs.push_back(sig_of(audio.back()));
      index.add(sigs.back());
    }
  }

  std::vector<std::int32_t> cut(std::size_t ref) const {
    const auto at = audio[ref].begin() + 9 * 44100 + 22050;
    return {at, at + 8 * 44100};
  }

  vesk::Result<SearchResult> run(const std::vector<std::int32_t>& q, const Signature& plain) const {
    return search(
        mono_of(q, 1), plain, index.match(plain), [&](const Signature& s) { return index.match(s); },
        [&](std::uint64_t r) -> const Signature& { return sigs[r]; });
  }
};

// The search names the change it undid, the right reference and the start;
// and each of its rows is the row the whole library gives that reference
// for the same transformed query, as vesk_audio_match would.
const Library& library() {
  static const Library lib;
  return lib;
}

TEST(FactorSearch, FindsTheChangeWithTheLibrarysOwnRows) {
  const Library& lib = library();
  const std::size_t ref = 3;
  const std::int64_t start = -static_cast<std::int64_t>(std::lround((9.5 * 44100) / 2048.0));
  struct Case {
    FactorKind kind;
    double factor;
  };
  for (const Case& c : {Case{FactorKind::Speed, 1.06}, Case{FactorKind::Speed, 0.93}, Case{FactorKind::Tempo, 1.07},
                        Case{FactorKind::Tempo, 0.92}}) {
    SCOPED_TRACE(std::string(kind_name(c.kind)) + " " + std::to_string(c.factor));
    std::vector<std::int32_t> q = lib.cut(ref);
    Signature plain;
    if (c.kind == FactorKind::Speed) {
      q = sped_up(q, c.factor);
      plain = sig_of(q);
    } else {
      // A tempo change moves the peaks in time only.
      plain = rescale_times(sig_of(q), 1.0 / c.factor);
    }
    auto r = lib.run(q, plain);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r.value().found.empty());
    const FactorFound& best = r.value().found.front();
    EXPECT_EQ(best.kind, c.kind);
    EXPECT_NEAR(best.factor, c.factor, 0.0051);
    ASSERT_FALSE(best.rows.empty());
    EXPECT_EQ(best.rows.front().ref, ref);
    EXPECT_NEAR(static_cast<double>(best.rows.front().offset), static_cast<double>(start), 2.0);
    EXPECT_GT(r.value().tries, 20u);
    EXPECT_GE(r.value().shortlisted, 1u);

    for (const FactorFound& f : r.value().found) {
      const std::vector<Row> whole = lib.index.match(f.query);
      for (const Row& row : f.rows) {
        const auto it = std::find_if(whole.begin(), whole.end(), [&](const Row& w) { return w.ref == row.ref; });
        ASSERT_NE(it, whole.end());
        EXPECT_EQ(*it, row);
      }
      EXPECT_TRUE(std::is_sorted(f.rows.begin(), f.rows.end(), [](const Row& a, const Row& b) {
        return a.score != b.score ? a.score > b.score : a.ref < b.ref;
      }));
    }
    // The row of the found factor beats the plain match by far.
    const std::vector<Row> plain_rows = lib.index.match(plain);
    ASSERT_FALSE(plain_rows.empty());
    EXPECT_GT(best.rows.front().score, 2 * plain_rows.front().score);
  }
}

// The tempo check of an answer the plain match already gives: a changed
// query is replaced by its rescaled row, an unchanged one keeps its answer.
TEST(FactorSearch, TempoCheckOfAnAnswerReplacesOnlyAClearGain) {
  const Library& lib = library();
  const auto signature_of = [&](std::uint64_t r) -> const Signature& { return lib.sigs[r]; };
  const Signature clean = sig_of(lib.cut(2));
  for (const double tempo : {1.0, 1.03, 0.96}) {
    SCOPED_TRACE(tempo);
    const Signature plain = tempo == 1.0 ? clean : rescale_times(clean, 1.0 / tempo);
    const std::vector<Row> rows = lib.index.match(plain);
    ASSERT_EQ(rows.front().ref, 2u);
    auto r = search_tempo(plain, 2, signature_of);
    ASSERT_TRUE(r);
    ASSERT_EQ(r.value().found.size(), 1u);
    const FactorFound& f = r.value().found.front();
    EXPECT_EQ(r.value().tries, 22u);  // 0.90 to 1.10 by 0.01 but 1, then half a step each side of the best
    EXPECT_EQ(f.rows.size(), 1u);
    EXPECT_EQ(f.rows.front(), lib.index.match(f.query)[0]);
    EXPECT_EQ(improves(f, rows), tempo != 1.0);
    if (tempo != 1.0) {
      EXPECT_NEAR(f.factor, tempo, 0.0051);
    }
  }
}

// A noisy query's plain answer is right, but the tempo factors find a
// better-scoring row elsewhere in the same reference: another passage, which
// must not replace the answer. Here the query's own passage lost 40% of its
// peaks, and a copy of the query at tempo 0.95 sits 1,000 windows away.
TEST(FactorSearch, TempoCheckKeepsAnAnswerThatNoDriftExplains) {
  std::mt19937 rng(11);
  Signature ref;
  ref.frames = 2000;
  for (std::uint32_t w = 0; w < ref.frames; ++w)
    for (int k = 0; k < 3; ++k) ref.peaks.push_back({w, static_cast<std::uint16_t>(rng() % 59)});
  const auto sorted = [](Signature& s) {
    std::sort(s.peaks.begin(), s.peaks.end(),
              [](const Peak& a, const Peak& b) { return a.frame != b.frame ? a.frame < b.frame : a.band < b.band; });
    s.peaks.erase(std::unique(s.peaks.begin(), s.peaks.end()), s.peaks.end());
  };
  sorted(ref);
  const Signature query = excerpt(ref, 500, 215);
  Signature changed;
  changed.frames = ref.frames;
  for (const Peak& p : ref.peaks) {
    const bool mine = p.frame >= 500 && p.frame < 715, moved = p.frame >= 1500 && p.frame < 1710;
    if (moved || (mine && rng() % 10 < 4)) continue;
    changed.peaks.push_back(p);
  }
  for (const Peak& p : query.peaks)
    changed.peaks.push_back(
        {1500 + static_cast<std::uint32_t>(std::lround(static_cast<double>(p.frame) * 0.95)), p.band});
  sorted(changed);

  ShardedIndex index(1);
  index.add(changed);
  const auto signature_of = [&](std::uint64_t) -> const Signature& { return changed; };
  const std::vector<Row> rows = index.match(query);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().offset, -500);
  auto r = search_tempo(query, 0, signature_of);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r.value().found.empty());
  const FactorFound& f = r.value().found.front();
  // The copy scores far higher, at its own start...
  EXPECT_NEAR(f.factor, 0.95, 0.0051);
  EXPECT_EQ(f.rows.front().offset, -1500);
  EXPECT_GT(static_cast<double>(f.rows.front().score), kReplaceGain * static_cast<double>(rows.front().score));
  // ...but no tempo change of 5% drifts a 215-window query by 1,000 windows.
  EXPECT_FALSE(improves(f, rows));
  // Near the plain row it would replace it.
  FactorFound near = f;
  near.rows.front().offset = rows.front().offset - 12;
  EXPECT_TRUE(improves(near, rows));
  near.rows.front().offset = rows.front().offset - 16;
  EXPECT_FALSE(improves(near, rows));
  // Where the plain answer had a near-equal alignment at the copy (another
  // pass of the passage), the copy is that passage.
  const std::vector<Alignment> passes = {{rows.front().offset, rows.front().score, 0, 0}, {-1502, 100, 0, 0}};
  EXPECT_TRUE(improves(f, rows, passes));
  EXPECT_FALSE(improves(f, rows, {passes.front()}));
}

TEST(FactorSearch, QueriesWithoutPeaksOrLibrary) {
  const Library& lib = library();
  const std::vector<std::int32_t> silence(5 * 44100, 0);
  auto r = lib.run(silence, sig_of(silence));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value().found.empty());
  EXPECT_EQ(r.value().tries, 0u);

  // An empty library: the coarse stage finds nobody to shortlist.
  const ShardedIndex none(1);
  const std::vector<std::int32_t> q = lib.cut(1);
  const Signature plain = sig_of(q);
  auto e = search(
      mono_of(q, 1), plain, {}, [&](const Signature& s) { return none.match(s); },
      [&](std::uint64_t i) -> const Signature& { return lib.sigs[i]; });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.value().found.empty());
  EXPECT_EQ(e.value().shortlisted, 0u);
}

}  // namespace
