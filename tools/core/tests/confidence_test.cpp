// SPDX-License-Identifier: MIT
#include "confidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "alignment.hpp"
#include "audio_file.hpp"
#include "ffi/index_builder.hpp"
#include "peaks/peaks.hpp"
#include "reference/voices.hpp"

namespace vesk::tool {
namespace {

constexpr std::size_t kSecond = 44100;

std::vector<std::int32_t> voices(std::uint64_t seed, double seconds) {
  return reference::voices_samples(seed, static_cast<std::size_t>(seconds * kSecond)).value();
}

peaks::Signature sig(const std::vector<std::int32_t>& s) { return peaks::signature(s, 1).value(); }

std::vector<std::int32_t> cut(const std::vector<std::int32_t>& s, double from, double seconds) {
  const auto a = static_cast<std::ptrdiff_t>(from * kSecond);
  const auto b = a + static_cast<std::ptrdiff_t>(seconds * kSecond);
  return {s.begin() + a, s.begin() + b};
}

// Deterministic white noise at `level` of full scale.
std::vector<std::int32_t> noise(std::uint64_t seed, double seconds, double level) {
  reference::SplitMix64 rng{seed};
  std::vector<std::int32_t> out(static_cast<std::size_t>(seconds * kSecond));
  for (auto& s : out) {
    const double u = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;  // [0, 1)
    s = static_cast<std::int32_t>((u * 2.0 - 1.0) * level * 2147483647.0);
  }
  return out;
}

// The shared table (also read by the Java port's test): evidence and tail
// computed independently by make_evidence_cases.py.
TEST(Evidence, SharedTableOfCases) {
  std::ifstream in(VESK_EVIDENCE_CASES);
  ASSERT_TRUE(in) << VESK_EVIDENCE_CASES;
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::uint32_t score = 0;
    double mean = 0, variance = 0, n = 0, tail = 0, want = 0;
    f >> score >> mean >> variance >> n >> tail >> want;
    ASSERT_TRUE(f) << line;
    SCOPED_TRACE(line);
    EXPECT_NEAR(log10_tail(score, mean, variance), tail, 1e-9 * (1.0 + std::fabs(tail)));
    EXPECT_NEAR(evidence(score, mean, variance, n), want, 1e-9 * (1.0 + want));
    ++rows;
  }
  EXPECT_GT(rows, 10);
}

TEST(Evidence, GrowsWithTheScoreAndFallsWithTheBackgroundAndTheLibrary) {
  for (const double mean : {0.5, 4.0, 30.0}) {
    for (const double spread : {1.0, 2.0, 5.0}) {
      double last = -1.0;
      for (std::uint32_t s = 0; s < 400; s += 7) {
        const double e = evidence(s, mean, mean * spread, 10.0);
        ASSERT_GE(e, last) << mean << " " << spread << " " << s;
        ASSERT_GE(evidence(s, mean, mean * spread * 1.5, 10.0), 0.0);
        ASSERT_LE(evidence(s, mean, mean * spread * 1.5, 10.0), e + 1e-12);
        ASSERT_LE(evidence(s, mean * 1.2, mean * spread * 1.2, 10.0), e + 1e-12);
        ASSERT_NEAR(evidence(s, mean, mean * spread, 1000.0), std::max(0.0, e - 2.0), 1e-9);
        last = e;
      }
    }
  }
  EXPECT_TRUE(is_match(kMatchThreshold));
  EXPECT_FALSE(is_match(std::nextafter(kMatchThreshold, 0.0)));
  EXPECT_TRUE(is_match(2.0, 1.5));
}

TEST(Evidence, ComparisonsCountEveryReferenceOffset) {
  const LibraryStats lib{3, 1000};
  EXPECT_EQ(comparisons(lib, 101), 1000.0 + 3 * 100.0);
  EXPECT_EQ(comparisons(lib, 101, 4), 4 * (1000.0 + 3 * 100.0));
  EXPECT_EQ(comparisons(LibraryStats{}, 0), 1.0);
}

// The decision recomputes a candidate's votes: they must be the library's.
TEST(OffsetVotes, AgreeWithTheLibrarysRows) {
  IndexBuilder b;
  std::vector<peaks::Signature> refs;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    refs.push_back(sig(voices(seed, 12.0)));
    ASSERT_TRUE(ffi::index_append(b, refs.back()));
  }
  const auto ref2 = voices(2, 12.0);
  for (const double from : {0.0, 3.3, 7.77}) {
    const auto q = sig(cut(ref2, from, 4.0));
    for (const auto& m : ffi::index_match(b, q)) {
      const auto v = offset_votes(q, refs[m.id]);
      std::uint32_t all = 0, best = 0;
      std::int64_t at = 0;
      for (std::size_t i = 0; i < v.counts.size(); ++i) {
        all += v.counts[i];
        if (v.counts[i] > best) best = v.counts[i], at = v.first + static_cast<std::int64_t>(i);
      }
      EXPECT_EQ(all, m.votes);
      EXPECT_EQ(at, m.offset);
      EXPECT_EQ(v.score(m.offset), m.score);
      EXPECT_EQ(v.first, 1 - static_cast<std::int64_t>(refs[m.id].frames));
      EXPECT_EQ(v.last(), static_cast<std::int64_t>(q.frames) - 1);
    }
  }
}

// A signature made by hand (a rescaled query) may hold peaks past its window
// count: they vote like any other, and nothing is written out of bounds.
TEST(OffsetVotes, PeaksPastTheWindowCountStillVote) {
  peaks::Signature q;
  q.frames = 2;
  q.peaks = {{0, 3}, {5, 3}};
  peaks::Signature r;
  r.frames = 1;
  r.peaks = {{0, 3}, {4, 3}};
  const auto v = offset_votes(q, r);
  EXPECT_EQ(v.first, -4);
  EXPECT_EQ(v.last(), 5);
  EXPECT_EQ(v.at(0), 1u);   // 0-0
  EXPECT_EQ(v.at(1), 1u);   // 5-4
  EXPECT_EQ(v.at(-4), 1u);  // 0-4
  EXPECT_EQ(v.at(5), 1u);   // 5-0
  const auto a = near_alignments(q, r, v, 0);
  EXPECT_FALSE(a.empty());
}

// The background's moments, computed plainly over every background offset.
Background plain_moments(const OffsetVotes& v, std::int64_t best, std::uint32_t qf, std::uint32_t rf) {
  double sum = 0.0, sq = 0.0;
  std::uint32_t n = 0;
  const std::int64_t reach = std::max<std::int64_t>(kBackgroundReach, qf);
  for (std::int64_t o = std::max(v.first, best - reach); o <= std::min(v.last(), best + reach); ++o) {
    if (std::abs(o - best) <= kBackgroundExclusion || overlap(o, qf, rf) < (std::min(qf, rf) + 1) / 2) continue;
    sum += v.score(o), sq += static_cast<double>(v.score(o)) * v.score(o), ++n;
  }
  return {sum / n, sq / n - (sum / n) * (sum / n), n};
}

// A chance background is measured whole; the query aligned with the other
// bars of a looping recording (every 11th offset far above the rest) is left
// out, so the background stays the chance one underneath.
TEST(Background, LeavesOutTheRecordingsOwnRepeats) {
  constexpr std::uint32_t qf = 200, rf = 2000;
  reference::SplitMix64 rng{3};
  OffsetVotes chance{-static_cast<std::int64_t>(rf) + 1, {}};
  for (std::uint32_t i = 0; i < qf + rf - 1; ++i)
    chance.counts.push_back(static_cast<std::uint32_t>(8 + rng.next() % 9));
  const std::int64_t best = -900;
  chance.counts[static_cast<std::size_t>(best - chance.first)] = 150;
  auto looping = chance;
  for (std::int64_t o = best + 11; o <= chance.last(); o += 11)
    looping.counts[static_cast<std::size_t>(o - looping.first)] += 60;
  for (std::int64_t o = best - 11; o >= chance.first; o -= 11)
    looping.counts[static_cast<std::size_t>(o - looping.first)] += 60;

  const auto whole = plain_moments(chance, best, qf, rf);
  const auto bg = background(chance, best, qf, rf);
  EXPECT_EQ(bg.offsets, whole.offsets);  // nothing of a chance background is cut
  EXPECT_DOUBLE_EQ(bg.mean, whole.mean);
  EXPECT_DOUBLE_EQ(bg.variance, whole.variance);

  const auto inflated = plain_moments(looping, best, qf, rf);
  const auto kept = background(looping, best, qf, rf);
  EXPECT_GT(inflated.variance, 10 * whole.variance);
  EXPECT_LT(kept.offsets, whole.offsets);
  EXPECT_NEAR(kept.mean, whole.mean, 0.1 * whole.mean);
  EXPECT_LT(kept.variance, 2 * whole.variance);
  const double n = 1e7;
  EXPECT_GT(evidence(150, kept.mean, kept.variance, n), kMatchThreshold);
  EXPECT_LT(evidence(150, inflated.mean, inflated.variance, n), kMatchThreshold);
}

struct Library {
  IndexBuilder builder;
  std::vector<peaks::Signature> sigs;
  std::vector<std::int64_t> groups;
  LibraryStats stats;

  void add(peaks::Signature s, std::int64_t group) {
    stats.references += 1;
    stats.windows += s.frames;
    ASSERT_TRUE(ffi::index_append(builder, s));
    sigs.push_back(std::move(s));
    groups.push_back(group);
  }
  Decision decide(const peaks::Signature& q, const DecisionOptions& o = {}) const {
    std::vector<Candidate> rows;
    for (const auto& m : ffi::index_match(builder, q)) rows.push_back({m.id, groups[m.id], m.offset, m.score, m.votes});
    return tool::decide(
        q, rows, [&](std::uint64_t r) -> const peaks::Signature& { return sigs[r]; }, stats, o);
  }
};

// Eight voice tracks and a dense reference (white noise: peaks everywhere).
const Library& library() {
  static const Library lib = [] {
    Library l;
    for (std::uint64_t seed = 10; seed < 18; ++seed) l.add(sig(voices(seed, 30.0)), static_cast<std::int64_t>(seed));
    l.add(sig(noise(5, 30.0, 0.001)), 99);
    return l;
  }();
  return lib;
}

TEST(Decide, NamesTheSourceAndItsStartAndRefusesWhatIsNotThere) {
  const auto& lib = library();
  const auto track = voices(13, 30.0);
  struct Case {
    const char* what;
    std::vector<std::int32_t> query;
    bool match;
  };
  const auto noisy = [&](double from, double seconds, double level, std::uint64_t seed) {
    auto q = cut(track, from, seconds);
    const auto n = noise(seed, seconds, level);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = q[i] / 2 + n[i] / 2;
    return q;
  };
  const Case cases[] = {
      {"clean excerpt", cut(track, 6.0, 5.0), true},
      {"noisy excerpt", noisy(11.0, 8.0, 0.3, 7), true},
      {"another voice track", cut(voices(40, 30.0), 2.0, 8.0), false},
      {"white noise like the dense reference", noise(6, 8.0, 0.001), false},
      {"loud white noise", noise(8, 8.0, 0.5), false},
      {"near-silence", noise(9, 8.0, 1e-7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = sig(c.query);
    const auto d = lib.decide(q);
    EXPECT_EQ(d.match, c.match) << d.confidence;
    if (!d.ranked.empty()) {
      EXPECT_EQ(d.confidence, d.ranked.front().confidence);
    }
    for (std::size_t i = 1; i < d.ranked.size(); ++i) EXPECT_GE(d.ranked[i - 1].confidence, d.ranked[i].confidence);
    if (c.match) {
      EXPECT_EQ(d.ranked.front().row.ref, 3u);  // seed 13
      const double from = std::string(c.what) == "clean excerpt" ? 6.0 : 11.0;
      EXPECT_NEAR(static_cast<double>(-d.offset) * peaks::kHop / kSecond, from, 0.05);
    } else {
      EXPECT_LT(d.confidence, kMatchThreshold / 2);  // not near the edge either
    }
  }
  EXPECT_FALSE(lib.decide(peaks::Signature{}).match);
}

TEST(Decide, EvidenceGrowsWithTheQuerysLength) {
  const auto& lib = library();
  const auto track = voices(15, 30.0);
  double last = 0.0;
  for (const double seconds : {2.0, 4.0, 8.0, 16.0}) {
    const auto d = lib.decide(sig(cut(track, 5.0, seconds)));
    EXPECT_GT(d.confidence, last) << seconds;
    last = d.confidence;
  }
  // A stricter threshold turns the same answer down; trying more query
  // variants lowers the evidence by the log of their number.
  const auto q = sig(cut(track, 5.0, 2.0));
  const auto d = lib.decide(q);
  DecisionOptions strict;
  strict.threshold = d.confidence + 1.0;
  EXPECT_FALSE(lib.decide(q, strict).match);
  DecisionOptions tries;
  tries.tries = 100;
  EXPECT_NEAR(lib.decide(q, tries).confidence, std::max(0.0, d.confidence - 2.0), 1e-9);
}

// Real music that loops bar by bar (Debian's extremetuxracer-data): a clean
// 10 s excerpt aligns with the track's other bars too, yet is found in a
// library of 1,000 four-minute tracks; held-out tracks of the same game are
// not. Measured with the other bars in the background, every one of these
// excerpts scored 0.
TEST(Decide, LoopingMusicIsFoundAndHeldOutMusicIsNot) {
  const std::filesystem::path music = "/usr/share/games/etr/music";
  const char* stored[] = {"calmrace-ks.ogg", "options1-jt.ogg", "race1-jt.ogg", "spunkyrace-ks.ogg", "start1-jt.ogg"};
  const std::pair<const char*, double> held_out[] = {
      {"wonrace1-jt.ogg", 1.0}, {"wonrace1-jt.ogg", 5.0}, {"freezingpoint.ogg", 1.0}, {"freezingpoint.ogg", 30.0}};
  for (const auto* f : stored)
    if (!std::filesystem::exists(music / f)) GTEST_SKIP() << "needs Debian's extremetuxracer-data";
  const auto stereo = [&](const char* f) { return read_audio((music / f).string()).value(); };
  const auto excerpt = [](const Audio& a, double from, double seconds) {
    const auto at = static_cast<std::size_t>(from * kSecond) * a.info.channels;
    const auto len = static_cast<std::size_t>(seconds * kSecond) * a.info.channels;
    EXPECT_LE(at + len, a.samples.size());
    if (at + len > a.samples.size()) return peaks::Signature{};
    const std::vector<std::int32_t> part(a.samples.begin() + static_cast<std::ptrdiff_t>(at),
                                         a.samples.begin() + static_cast<std::ptrdiff_t>(at + len));
    return peaks::signature(part, a.info.channels).value();
  };
  Library lib;
  std::vector<Audio> tracks;
  for (std::size_t i = 0; i < std::size(stored); ++i) {
    tracks.push_back(stereo(stored[i]));
    lib.add(peaks::signature(tracks.back().samples, tracks.back().info.channels).value(), static_cast<std::int64_t>(i));
  }
  lib.stats = {1000, 1000 * 5168};
  struct Case {
    std::size_t track;
    double from;
  };
  const Case found[] = {{0, 76.6}, {1, 3.1}, {3, 15.5}, {3, 74.4}, {4, 0.1}, {4, 7.3}};
  for (const auto& c : found) {
    SCOPED_TRACE(std::string(stored[c.track]) + " at " + std::to_string(c.from) + " s");
    const auto d = lib.decide(excerpt(tracks[c.track], c.from, 10.0));
    EXPECT_TRUE(d.match) << d.confidence;
    ASSERT_FALSE(d.ranked.empty());
    EXPECT_EQ(d.ranked.front().row.ref, c.track);
    // The loops repeat almost exactly: the start is the chosen alignment or
    // one of the near-equal ones reported beside it.
    bool placed = false;
    for (const auto& a : d.alignments)
      placed = placed || std::abs(static_cast<double>(-a.offset) * peaks::kHop / kSecond - c.from) < 0.1;
    EXPECT_TRUE(placed) << "chosen at " << static_cast<double>(-d.offset) * peaks::kHop / kSecond << " s";
  }
  for (const auto& [f, from] : held_out) {
    if (!std::filesystem::exists(music / f)) continue;
    SCOPED_TRACE(std::string(f) + " at " + std::to_string(from) + " s");
    EXPECT_LT(lib.decide(excerpt(stereo(f), from, 10.0)).confidence, kMatchThreshold / 2);
  }
}

// Two stored copies of one recording answer as one, with the confidence of a
// single copy; copies of different recordings still leave the answer sure.
TEST(Decide, OneAnswerPerRecording) {
  Library lib;
  const auto track = voices(21, 20.0);
  lib.add(sig(voices(20, 20.0)), 1);
  lib.add(sig(track), 2);
  const auto q = sig(cut(track, 4.0, 5.0));
  const double alone = lib.decide(q).confidence;
  Library twice = lib;
  twice.add(sig(track), 2);
  const auto d = twice.decide(q);
  ASSERT_TRUE(d.match);
  std::size_t of_group = 0;
  for (const auto& j : d.ranked) of_group += j.row.group == 2;
  EXPECT_EQ(of_group, 1u);
  // The library grew by one reference: a little less evidence, not none.
  EXPECT_GT(d.confidence, alone - 0.5);
  EXPECT_LE(d.confidence, alone);
}

// Hand-made signatures for the choice between near-equal alignments.
peaks::Signature pattern(std::uint32_t windows, std::uint32_t shift, std::uint32_t frames, std::uint32_t keep_of_10,
                         std::uint32_t from = 0) {
  peaks::Signature s;
  s.frames = frames;
  for (std::uint32_t w = from; w < windows; ++w)
    for (const std::uint32_t band : {w * 7 % 53, (w * 11 + 5) % 53 + 1}) {
      if ((w * 3 + band) % 10 >= keep_of_10) continue;
      s.peaks.push_back({w + shift - from, static_cast<std::uint16_t>(band)});
    }
  std::sort(s.peaks.begin(), s.peaks.end());
  s.peaks.erase(
      std::unique(s.peaks.begin(), s.peaks.end(),
                  [](const peaks::Peak& a, const peaks::Peak& b) { return a.frame == b.frame && a.band == b.band; }),
      s.peaks.end());
  return s;
}

peaks::Signature join(peaks::Signature a, const peaks::Signature& b) {
  a.peaks.insert(a.peaks.end(), b.peaks.begin(), b.peaks.end());
  std::sort(a.peaks.begin(), a.peaks.end());
  a.frames = std::max(a.frames, b.frames);
  return a;
}

TEST(Alignment, TheOneThatExplainsTheWholeQueryWins) {
  const auto query = pattern(66, 0, 66, 10);  // three seconds
  // At reference window 100 the whole query, with a fifth of its peaks lost;
  // at 300 a perfect copy of its first two seconds only: more exact votes.
  const auto ref = join(pattern(66, 100, 400, 6), pattern(44, 300, 400, 10));
  const auto votes = offset_votes(query, ref);
  std::int64_t best = votes.first;
  for (std::int64_t o = votes.first; o <= votes.last(); ++o)
    if (votes.at(o) > votes.at(best)) best = o;
  ASSERT_EQ(best, -300);  // what the library's vote picks
  const auto a = near_alignments(query, ref, votes, best);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].offset, -100);
  EXPECT_EQ(a[0].spread, 3u);
  EXPECT_EQ(a[1].offset, -300);
  EXPECT_EQ(a[1].spread, 2u);
  EXPECT_GT(a[1].exact, a[0].exact);
}

TEST(Alignment, NotBeforeTheReferencesStartWhenAnotherExplainsItAsWell) {
  const auto query = pattern(66, 0, 66, 10);
  // The reference begins with the query's windows 5 on (offset +5: the
  // query would start before the reference), and holds all of it at 200.
  const auto ref = join(pattern(66, 0, 300, 10, 5), pattern(66, 200, 300, 9));
  const auto votes = offset_votes(query, ref);
  ASSERT_GT(votes.at(5), votes.at(-200));
  const auto a = near_alignments(query, ref, votes, 5);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].offset, -200);
  EXPECT_EQ(a[1].offset, 5);
  // Alone, the early alignment stands: the query does start before it.
  const auto only = pattern(66, 0, 300, 10, 5);
  const auto v2 = offset_votes(query, only);
  const auto b = near_alignments(query, only, v2, 5);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].offset, 5);
}

}  // namespace
}  // namespace vesk::tool
