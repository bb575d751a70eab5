// SPDX-License-Identifier: MIT
// The two-stage identify against the exhaustive match of every stored
// reference (the oracle), and the index kept in step with the library.
#include "two_stage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "audio_file.hpp"
#include "confidence.hpp"
#include "factor_search.hpp"
#include "ffi/index_builder.hpp"
#include "identify_query.hpp"
#include "indexed_timeline.hpp"
#include "peak_combinations.hpp"
#include "reference_set.hpp"
#include "tool_files.hpp"

namespace {

namespace fs = std::filesystem;
using tooltest::edit_index;
using tooltest::ScratchDir;
using vesk::peaks::Signature;
using vesk::tool::CandidateIndex;
using vesk::tool::IndexedLibrary;
using vesk::tool::IndexedWriter;
using vesk::tool::LibraryDb;
using vesk::tool::Reference;

template <class T>
T get(vesk::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().text);
  return std::move(r).value();
}

Reference meta(const std::string& name) {
  Reference r;
  r.name = name;
  r.path = "/music/" + name;
  r.format = "test";
  r.source_rate = 44100;
  r.channels = 1;
  r.seconds = 1.0;
  r.hash = name;
  return r;
}

Signature sig_of(const std::vector<std::int32_t>& mono) { return vesk::peaks::signature(mono, 1).value(); }

// The exhaustive rows: every stored reference in one index, ids as stored.
struct OracleRow {
  std::int64_t id;
  std::int64_t offset;
  std::uint32_t score, votes;
};
std::vector<OracleRow> exhaustive(LibraryDb& db, const Signature& query) {
  IndexBuilder all;
  std::vector<std::int64_t> ids;
  for (auto& [ref, sig] : get(db.load())) {
    ids.push_back(ref.id);
    get(vesk::ffi::index_append(all, sig));
  }
  std::vector<OracleRow> out;
  for (const auto& m : vesk::ffi::index_match(all, query)) out.push_back({ids[m.id], m.offset, m.score, m.votes});
  return out;
}

// The tool's decision on the top rows of a ranking.
bool decided(const Signature& query, const std::vector<OracleRow>& rows,
             const std::map<std::int64_t, Signature>& sigs) {
  vesk::tool::LibraryStats lib;
  for (const auto& [id, s] : sigs) lib.references += 1, lib.windows += s.frames;
  std::vector<vesk::tool::Candidate> top;
  for (std::size_t i = 0; i < rows.size() && i < vesk::tool::kDecisionRows; ++i)
    top.push_back({static_cast<std::uint64_t>(rows[i].id), rows[i].id, rows[i].offset, rows[i].score, rows[i].votes});
  return vesk::tool::decide(
             query, top, [&](std::uint64_t id) -> const Signature& { return sigs.at(static_cast<std::int64_t>(id)); },
             lib)
      .match;
}

// Adds seeded white noise `db_below` decibels below the clip's RMS level.
std::vector<std::int32_t> noisy(std::vector<std::int32_t> x, double db_below, std::uint64_t seed) {
  double power = 0;
  for (std::int32_t s : x) power += static_cast<double>(s) * s;
  const double rms = std::sqrt(power / static_cast<double>(x.size()));
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> n(0.0, rms * std::pow(10.0, -db_below / 20.0));
  for (std::int32_t& s : x) s = static_cast<std::int32_t>(std::clamp(s + n(rng), -2147483648.0, 2147483647.0));
  return x;
}

std::vector<std::int32_t> mono_of(const vesk::tool::Audio& a) {
  std::vector<std::int32_t> out(a.samples.size() / a.info.channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int64_t sum = 0;
    for (std::size_t c = 0; c < a.info.channels; ++c) sum += a.samples[i * a.info.channels + c];
    out[i] = static_cast<std::int32_t>(sum / a.info.channels);
  }
  return out;
}

std::vector<std::int32_t> cut(const std::vector<std::int32_t>& x, std::size_t at, std::size_t len) {
  at = std::min(at, x.size() > len ? x.size() - len : 0);
  return std::vector<std::int32_t>(x.begin() + static_cast<std::ptrdiff_t>(at),
                                   x.begin() + static_cast<std::ptrdiff_t>(std::min(x.size(), at + len)));
}

const fs::path kMusic = "/usr/share/games/etr/music";  // Debian's extremetuxracer-data

bool have_music(const std::vector<std::string>& files) {
  for (const auto& f : files)
    if (!fs::exists(kMusic / f)) return false;
  return true;
}

// The names of the block files in the index folder `dir`.
std::set<std::string> block_files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::uint64_t id = 0;
    if (vesk::tool::block_file_id(e.path().filename().string(), id)) out.insert(e.path().filename().string());
  }
  return out;
}

// A library of the real tracks `stored` among references synthesised from
// the voices seeds [first, last), its index kept in step; `tracks` holds
// the stored tracks' mono samples. The real tracks and the first half of
// the others are folded into the index's key blocks, the rest wait as
// single postings, so that lookups read both.
struct MusicLibrary {
  ScratchDir dir;
  std::optional<LibraryDb> db;
  std::vector<std::vector<std::int32_t>> tracks;
};
std::unique_ptr<MusicLibrary> music_library(const std::vector<std::string>& stored, std::uint64_t first,
                                            std::uint64_t last) {
  auto m = std::make_unique<MusicLibrary>();
  m->db.emplace(get(LibraryDb::open(m->dir.file("lib.db"), true)));
  const std::uint64_t half = first + (last - first) / 2;
  {
    IndexedWriter writer = get(IndexedWriter::open(*m->db));
    for (const auto& f : stored) {
      m->tracks.push_back(mono_of(get(vesk::tool::read_audio((kMusic / f).string()))));
      get(writer.add(meta(f), sig_of(m->tracks.back())));
    }
    for (std::uint64_t seed = first; seed < half; ++seed)
      get(writer.add(meta("voices" + std::to_string(seed)), sig_of(tooltest::voices(seed, 20 * 44100))));
    get(writer.flush());
  }
  CandidateIndex idx = get(CandidateIndex::open(CandidateIndex::path_for(m->db->path()), true));
  get(idx.begin());
  get(idx.fold());
  get(idx.commit());
  IndexedWriter writer = get(IndexedWriter::open(*m->db));
  for (std::uint64_t seed = half; seed < last; ++seed)
    get(writer.add(meta("voices" + std::to_string(seed)), sig_of(tooltest::voices(seed, 20 * 44100))));
  get(writer.flush());
  const auto stats = get(idx.stats());
  if (stats.waiting == 0 || stats.waiting == stats.postings) throw std::runtime_error("not both folded and waiting");
  return m;
}

// The same decision, to the last bit of every confidence.
void expect_same_decision(const vesk::tool::Decision& a, const vesk::tool::Decision& b, const std::string& what) {
  EXPECT_EQ(a.match, b.match) << what;
  EXPECT_EQ(a.confidence, b.confidence) << what;
  EXPECT_EQ(a.offset, b.offset) << what;
  ASSERT_EQ(a.ranked.size(), b.ranked.size()) << what;
  for (std::size_t i = 0; i < a.ranked.size(); ++i) {
    const vesk::tool::Judged &x = a.ranked[i], &y = b.ranked[i];
    EXPECT_TRUE(x.row.ref == y.row.ref && x.row.group == y.row.group && x.row.offset == y.row.offset &&
                x.row.score == y.row.score && x.row.votes == y.row.votes)
        << what << ", rank " << i;
    EXPECT_EQ(x.background.mean, y.background.mean) << what << ", rank " << i;
    EXPECT_EQ(x.background.variance, y.background.variance) << what << ", rank " << i;
    EXPECT_EQ(x.background.offsets, y.background.offsets) << what << ", rank " << i;
    EXPECT_EQ(x.confidence, y.confidence) << what << ", rank " << i;
  }
  ASSERT_EQ(a.alignments.size(), b.alignments.size()) << what;
  for (std::size_t i = 0; i < a.alignments.size(); ++i) {
    const vesk::tool::Alignment &x = a.alignments[i], &y = b.alignments[i];
    EXPECT_TRUE(x.offset == y.offset && x.score == y.score && x.exact == y.exact && x.spread == y.spread &&
                x.confidence == y.confidence)
        << what << ", alignment " << i;
  }
}

// Real music (Debian's extremetuxracer-data) among synthesised references;
// queries cut from stored and held-out tracks, clean and with noise. Every
// row given must be the oracle's row for that reference; in-library queries
// must give the oracle's top row, and every query the oracle's decision.
// The candidate set, matched one by one with the decision reading the votes
// its rows counted, answers as the same references filed in an index do.
TEST(TwoStage, RowsEqualTheExhaustiveMatchOnMusicAndNoisyQueries) {
  const std::vector<std::string> stored = {"options1-jt.ogg", "race1-jt.ogg", "spunkyrace-ks.ogg", "start1-jt.ogg"};
  const std::vector<std::string> held_out = {"wonrace1-jt.ogg", "calmrace-ks.ogg"};
  if (!have_music(stored)) GTEST_SKIP() << "needs Debian's extremetuxracer-data";
  // Enough others that the rescoring sees only a fifth of the library.
  const auto m = music_library(stored, 0, 36);
  LibraryDb& db = *m->db;
  const std::vector<std::vector<std::int32_t>>& tracks = m->tracks;
  const fs::path& music = kMusic;
  IndexedLibrary lib = get(IndexedLibrary::open(m->dir.file("lib.db")));
  ASSERT_EQ(lib.stale(), "");

  struct Query {
    std::string what;
    std::vector<std::int32_t> pcm;
    bool in_library;
  };
  std::vector<Query> queries;
  const std::size_t len = 8 * 44100;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    for (std::size_t at : {std::size_t{3 * 44100 + 777}, tracks[t].size() / 2 + 12345}) {
      queries.push_back({stored[t] + " clean", cut(tracks[t], at, len), true});
      queries.push_back({stored[t] + " noise -10 dB", noisy(cut(tracks[t], at, len), 10, at), true});
      queries.push_back({stored[t] + " noise 0 dB", noisy(cut(tracks[t], at, len), 0, at), false});
    }
  }
  for (const auto& f : held_out) {
    if (!fs::exists(music / f)) continue;
    const auto x = mono_of(get(vesk::tool::read_audio((music / f).string())));
    queries.push_back({f + " held out", cut(x, 2 * 44100, len), false});
    queries.push_back({f + " held out, noise", noisy(cut(x, x.size() / 2, len), 10, 7), false});
  }
  queries.push_back({"voices 99", tooltest::voices(99, len), false});
  queries.push_back({"voices 5 noisy", noisy(cut(tooltest::voices(5, 20 * 44100), 44100 * 3, len), 10, 5), true});
  queries.push_back({"white noise", noisy(std::vector<std::int32_t>(len, 0), 0, 3), false});

  std::map<std::int64_t, Signature> sigs;
  for (auto& [ref, sig] : get(db.load())) sigs[ref.id] = std::move(sig);
  std::ostringstream differences;
  for (const Query& q : queries) {
    const Signature qs = sig_of(q.pcm);
    const auto oracle = exhaustive(db, qs);
    std::map<std::int64_t, OracleRow> by_id;
    for (const auto& o : oracle) by_id[o.id] = o;
    const auto ranked = get(lib.match(qs, {10, 8}));
    ASSERT_LE(ranked.rows.size(), 10u);
    std::vector<OracleRow> fast_rows;
    for (std::size_t i = 0; i < ranked.rows.size(); ++i) {
      const auto& row = ranked.rows[i];
      const std::int64_t id = ranked.refs[row.ref].id;
      ASSERT_TRUE(by_id.count(id)) << q.what;
      const OracleRow& o = by_id[id];
      EXPECT_EQ(row.offset, o.offset) << q.what << ", reference " << id;
      EXPECT_EQ(row.score, o.score) << q.what << ", reference " << id;
      EXPECT_EQ(row.votes, o.votes) << q.what << ", reference " << id;
      if (i > 0) {
        const auto& prev = ranked.rows[i - 1];
        EXPECT_TRUE(prev.score > row.score || (prev.score == row.score && ranked.refs[prev.ref].id < id)) << q.what;
      }
      fast_rows.push_back({id, row.offset, row.score, row.votes});
    }
    if (q.in_library) {
      ASSERT_FALSE(ranked.rows.empty()) << q.what;
      EXPECT_EQ(ranked.refs[ranked.rows[0].ref].id, oracle[0].id) << q.what;
    }
    if (decided(qs, fast_rows, sigs) != decided(qs, oracle, sigs)) differences << q.what << "; ";

    const vesk::tool::CandidateSet found = get(vesk::tool::candidate_set(lib, qs, 8));
    vesk::tool::ReferenceSet filed;
    for (std::size_t i = 0; i < found.set.meta.size(); ++i) {
      filed.meta.push_back(found.set.meta[i]);
      filed.signatures.push_back(found.set.signatures[i]);
      filed.index.add(found.set.signatures[i]);
    }
    const vesk::tool::MonoSignal none = [] { return vesk::Result<std::vector<double>>(std::vector<double>{}); };
    const vesk::tool::QueryOptions plain{vesk::tool::kMatchThreshold, false, {}};
    const auto one_by_one =
        vesk::tool::identify_query(qs, none, vesk::tool::query_references(found.set, found.whole), plain);
    const auto through_index =
        vesk::tool::identify_query(qs, none, vesk::tool::query_references(filed, found.whole), plain);
    EXPECT_EQ(one_by_one.rows, through_index.rows) << q.what;
    expect_same_decision(one_by_one.decision, through_index.decision, q.what);
    EXPECT_EQ(vesk::tool::query_references(found.set, found.whole).match(qs), through_index.rows) << q.what;
  }
  EXPECT_EQ(differences.str(), "") << "decisions that differ from the exhaustive path";
}

// A speed- and a pitch-changed query whose own candidates miss their
// reference: the search through the index asks the index again for each
// transformed query, and answers as matching every reference does (same
// kind, factor, reference, offset and confidence), where the candidates of
// the query as it is cannot name the reference at all. The pitch-changed
// reference is a track stored slowed by the pitch factor, so that playing
// it faster changes its pitch alone. Copies of the music packed tighter in
// time than any factor searched collect the most hits of any music query,
// so that with one candidate per signature the query's own is one of them.
TEST(TwoStage, TheSearchThroughTheIndexAnswersAsMatchingEveryReference) {
  const std::vector<std::string> stored = {"race1-jt.ogg", "options1-jt.ogg", "start1-jt.ogg"};
  const std::string pitched = "spunkyrace-ks.ogg";
  if (!have_music(stored) || !have_music({pitched})) GTEST_SKIP() << "needs Debian's extremetuxracer-data";
  const auto m = music_library(stored, 0, 12);
  const double speed = 0.95, pitch = 1.06;
  const std::vector<std::int32_t> raw = mono_of(get(vesk::tool::read_audio((kMusic / pitched).string())));
  {
    IndexedWriter writer = get(IndexedWriter::open(*m->db));
    get(writer.add(meta("slowed " + pitched), vesk::tool::rescale_times(sig_of(raw), 1.0 / pitch)));
    std::vector<Signature> music;
    for (const auto& t : m->tracks) music.push_back(sig_of(t));
    music.push_back(sig_of(raw));
    for (std::size_t i = 0; i < music.size(); ++i)
      for (const double packed : {0.7, 0.75, 0.8})
        get(writer.add(meta("packed " + std::to_string(i) + " " + std::to_string(packed)),
                       vesk::tool::rescale_times(music[i], packed)));
    get(writer.flush());
  }
  IndexedLibrary lib = get(IndexedLibrary::open(m->dir.file("lib.db")));
  ASSERT_EQ(lib.stale(), "");
  vesk::tool::ReferenceSet all;
  for (auto& [ref, sig] : get(m->db->load())) {
    all.meta.push_back(ref);
    all.signatures.push_back(sig);
    all.index.add(sig);
  }
  const std::size_t count = 1;
  struct Case {
    vesk::tool::FactorKind kind;
    double factor;
    std::string reference;
    std::vector<std::int32_t> query;
  };
  const std::size_t len = 8 * 44100;
  const std::vector<Case> cases = {
      {vesk::tool::FactorKind::Speed, speed, stored[0], tooltest::sped_up(cut(m->tracks[0], 40 * 44100, len), speed)},
      {vesk::tool::FactorKind::Pitch, pitch, "slowed " + pitched, tooltest::sped_up(cut(raw, 30 * 44100, len), pitch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(vesk::tool::kind_name(c.kind)) + " " + c.reference);
    const Signature q = sig_of(c.query);
    const vesk::tool::MonoSignal mono = [&]() -> vesk::Result<std::vector<double>> {
      return vesk::tool::mono_of(c.query, 1);
    };
    const auto every = vesk::tool::identify_query(q, mono, vesk::tool::query_references(all));
    const vesk::tool::Decision& want = every.decision;
    ASSERT_TRUE(want.match);
    EXPECT_EQ(every.kind, c.kind);
    EXPECT_NEAR(every.factor, c.factor, 0.0051);
    EXPECT_EQ(all.meta[want.ranked.front().row.ref].name, c.reference);

    // The query's own candidates alone cannot find it.
    const vesk::tool::CandidateSet plain = get(vesk::tool::candidate_set(lib, q, count));
    for (const Reference& r : plain.set.meta) ASSERT_NE(r.name, c.reference);
    EXPECT_FALSE(
        vesk::tool::identify_query(q, mono, vesk::tool::query_references(plain.set, plain.whole)).decision.match);

    vesk::tool::CandidateSet found = get(vesk::tool::candidate_set(lib, q, count));
    const vesk::tool::ChooseCandidates choose = vesk::tool::index_candidates(lib, count);
    const auto a = vesk::tool::identify_query(q, mono, vesk::tool::widened_references(found, choose));
    ASSERT_TRUE(a.decision.match);
    EXPECT_EQ(a.kind, every.kind);
    EXPECT_EQ(a.factor, every.factor);
    EXPECT_EQ(found.set.meta[a.decision.ranked.front().row.ref].id, all.meta[want.ranked.front().row.ref].id);
    EXPECT_EQ(a.decision.offset, want.offset);
    // The shortlist's chance references differ from the whole library's, so
    // the walk over the fine grid may take a step more or less; the
    // confidence then differs by the tries counted alone.
    EXPECT_LE(std::abs(static_cast<int>(a.tries) - static_cast<int>(every.tries)), 2);
    EXPECT_NEAR(a.decision.confidence - want.confidence,
                std::log10(static_cast<double>(every.tries) / static_cast<double>(a.tries)), 1e-9);
    // The plain rows keep their numbers: the widened set starts with the
    // plain candidates.
    ASSERT_GT(found.set.meta.size(), plain.set.meta.size());
    for (std::size_t i = 0; i < plain.set.meta.size(); ++i) EXPECT_EQ(found.set.meta[i].id, plain.set.meta[i].id);
    vesk::tool::ShardedIndex filed(1);
    for (const Signature& sig : plain.set.signatures) filed.add(sig);
    EXPECT_EQ(a.rows, filed.match(q));
  }
}

// A change the index did not see is found, never trusted, and the next
// writer puts it right; a reference removed behind the index's back is never
// named.
TEST(TwoStage, ChangesBehindTheIndexAreFoundAndSynced) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  std::vector<Signature> sigs;
  for (std::uint64_t seed = 10; seed < 16; ++seed) sigs.push_back(sig_of(tooltest::voices(seed, 15 * 44100)));
  const Signature query = sig_of(cut(tooltest::voices(12, 15 * 44100), 5 * 44100, 5 * 44100));
  {
    LibraryDb db = get(LibraryDb::open(path, true));
    IndexedWriter w = get(IndexedWriter::open(db));
    for (std::size_t i = 0; i < 3; ++i) get(w.add(meta("r" + std::to_string(i)), sigs[i]));
    get(w.flush());
  }
  auto stale = [&] { return get(IndexedLibrary::open(path)).stale(); };
  EXPECT_EQ(stale(), "");
  {
    // Adds whose index batch was never committed (a kill): stale, then
    // caught up by the next writer.
    LibraryDb db = get(LibraryDb::open(path, false));
    IndexedWriter w = get(IndexedWriter::open(db));
    get(w.add(meta("r3"), sigs[3]));
  }
  EXPECT_EQ(stale(), "the library changed since it was indexed");
  {
    LibraryDb db = get(LibraryDb::open(path, false));
    IndexedWriter w = get(IndexedWriter::open(db));
  }
  EXPECT_EQ(stale(), "");
  {
    // An add by a writer that does not know the index, and one whose index
    // change never committed (a crash between the two commits).
    LibraryDb db = get(LibraryDb::open(path, false));
    get(db.add(meta("r4"), sigs[4]));
    EXPECT_EQ(stale(), "the library changed since it was indexed");
    CandidateIndex idx = get(CandidateIndex::open(CandidateIndex::path_for(path), true));
    EXPECT_EQ(get(vesk::tool::sync_index(db, idx)), 1u);
    EXPECT_EQ(stale(), "");
    get(idx.begin());
    get(db.add(meta("r5"), sigs[5]));
    idx.abort();
    EXPECT_NE(stale(), "");
    EXPECT_EQ(get(vesk::tool::sync_index(db, idx)), 1u);
    EXPECT_EQ(stale(), "");
    EXPECT_EQ(get(idx.ids()), get(db.ids()));
  }
  {
    // Reference 3 (seed 12, the query's) removed behind the index's back:
    // not the newest, so the mark stays, but it is never named.
    LibraryDb db = get(LibraryDb::open(path, false));
    ASSERT_EQ(get(db.remove("3")).size(), 1u);
    IndexedLibrary lib = get(IndexedLibrary::open(path));
    const auto ranked = get(lib.match(query, {10, 32}));
    for (const auto& row : ranked.rows) EXPECT_NE(ranked.refs[row.ref].id, 3);
    CandidateIndex idx = get(CandidateIndex::open(CandidateIndex::path_for(path), true));
    get(vesk::tool::sync_index(db, idx));
    EXPECT_EQ(get(idx.ids()), get(db.ids()));
  }
  {
    // Removal through the writer, and a rebuild, keep the answers.
    LibraryDb db = get(LibraryDb::open(path, false));
    IndexedWriter w = get(IndexedWriter::open(db));
    EXPECT_EQ(get(w.remove("r0")).size(), 1u);
    EXPECT_EQ(stale(), "");
    IndexedLibrary before = get(IndexedLibrary::open(path));
    const auto a = get(before.match(query, {10, 32}));
    CandidateIndex idx = get(CandidateIndex::open(CandidateIndex::path_for(path), true));
    EXPECT_EQ(get(vesk::tool::rebuild_index(db, idx)), 4u);
    EXPECT_EQ(get(idx.stats()).references, 4u);
    IndexedLibrary after = get(IndexedLibrary::open(path));
    const auto b = get(after.match(query, {10, 32}));
    EXPECT_EQ(a.rows, b.rows);
  }
  // No index at all is an error the caller can report and fall back from.
  fs::remove_all(CandidateIndex::path_for(path));
  EXPECT_FALSE(IndexedLibrary::open(path).ok());
}

// Postings waiting one per entry and postings folded into key blocks are
// one index: a combination's count is the plain count over the live
// references' postings wherever they are filed, a fold drops the postings
// of removed references and keeps every answer, and a fold inside a change
// that is not committed leaves the index as it was.
TEST(TwoStage, FoldedAndWaitingPostingsAnswerAsOneIndex) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  std::vector<Signature> sigs;
  for (std::uint64_t seed = 30; seed < 37; ++seed) sigs.push_back(sig_of(tooltest::voices(seed, 12 * 44100)));
  const Signature query = sig_of(noisy(cut(tooltest::voices(33, 12 * 44100), 3 * 44100, 6 * 44100), 10, 1));
  const auto combos = vesk::tool::peak_combinations(query);
  LibraryDb db = get(LibraryDb::open(path, true));
  // The plain count: the combination's hash among the postings of `ids`.
  auto plain_counts = [&](const std::vector<std::int64_t>& ids) {
    std::map<std::uint32_t, std::uint64_t> n;
    for (const std::int64_t id : ids) {
      std::map<std::pair<std::uint32_t, std::uint32_t>, bool> seen;  // (hash, window) filed once
      for (const auto& c : vesk::tool::peak_combinations(sigs[static_cast<std::size_t>(id - 1)]))
        if (!seen[{c.hash, c.window}]) seen[{c.hash, c.window}] = true, ++n[c.hash];
    }
    std::vector<std::uint64_t> out;
    for (const auto& c : combos) out.push_back(n.count(c.hash) ? n[c.hash] : 0);
    return out;
  };
  auto rows_equal_oracle = [&](const std::string& when) {
    IndexedLibrary lib = get(IndexedLibrary::open(path));
    ASSERT_EQ(lib.stale(), "") << when;
    const auto oracle = exhaustive(db, query);
    // Fewer rescored than the library holds, so that the candidates come
    // from the postings.
    ASSERT_GT(lib.size(), 2u) << when;
    const auto ranked = get(lib.match(query, {10, 2}));
    ASSERT_FALSE(ranked.rows.empty()) << when;
    EXPECT_EQ(ranked.refs[ranked.rows[0].ref].id, oracle[0].id) << when;
    for (const auto& row : ranked.rows) {
      const auto o = std::find_if(oracle.begin(), oracle.end(),
                                  [&](const OracleRow& x) { return x.id == ranked.refs[row.ref].id; });
      ASSERT_NE(o, oracle.end()) << when;
      EXPECT_EQ(row.offset, o->offset) << when;
      EXPECT_EQ(row.score, o->score) << when;
      EXPECT_EQ(row.votes, o->votes) << when;
    }
  };
  IndexedWriter w = get(IndexedWriter::open(db));
  for (std::size_t i = 0; i < 5; ++i) get(w.add(meta("r" + std::to_string(i)), sigs[i]));
  get(w.flush());
  EXPECT_EQ(get(w.remove("1")).size(), 1u);
  CandidateIndex idx = get(CandidateIndex::open(CandidateIndex::path_for(path), true));
  const auto waiting = get(idx.stats());
  EXPECT_EQ(waiting.waiting, waiting.postings);
  // Removed reference 1's postings wait with the others until the fold.
  EXPECT_EQ(get(idx.posting_counts(combos)), plain_counts({1, 2, 3, 4, 5}));
  rows_equal_oracle("all waiting");

  get(idx.begin());
  get(idx.fold());
  idx.abort();
  EXPECT_EQ(get(idx.stats()).waiting, waiting.waiting);
  EXPECT_EQ(get(idx.posting_counts(combos)), plain_counts({1, 2, 3, 4, 5}));

  get(idx.begin());
  get(idx.fold());
  get(idx.commit());
  const auto folded = get(idx.stats());
  EXPECT_EQ(folded.waiting, 0u);
  std::uint64_t live = 0;
  for (const std::size_t i : {1u, 2u, 3u, 4u}) live += CandidateIndex::postings_of(0, sigs[i]).size();
  EXPECT_EQ(folded.postings, live);
  EXPECT_EQ(get(idx.posting_counts(combos)), plain_counts({2, 3, 4, 5}));
  rows_equal_oracle("all folded");

  // New references wait beside the blocks.
  get(w.add(meta("r5"), sigs[5]));
  get(w.add(meta("r6"), sigs[6]));
  get(w.flush());
  EXPECT_GT(get(idx.stats()).waiting, 0u);
  EXPECT_EQ(get(idx.posting_counts(combos)), plain_counts({2, 3, 4, 5, 6, 7}));
  rows_equal_oracle("folded and waiting");
  // A fold writes a new block file beside the one in use, which readers go
  // on reading until it commits; aborted, it leaves nothing behind;
  // committed, the old file goes and a reader open since finds the new one.
  {
    IndexedLibrary lib = get(IndexedLibrary::open(path));
    const auto before = get(lib.match(query, {10, 2}));
    const auto in_use = block_files(idx.path());
    ASSERT_EQ(in_use.size(), 1u);
    get(idx.begin());
    get(idx.fold());
    EXPECT_EQ(block_files(idx.path()).size(), 2u);
    EXPECT_EQ(get(idx.posting_counts(combos)), plain_counts({2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(get(lib.match(query, {10, 2})).rows, before.rows);
    idx.abort();
    EXPECT_EQ(block_files(idx.path()), in_use);
    EXPECT_GT(get(idx.stats()).waiting, 0u);
    get(idx.begin());
    get(idx.fold());
    get(idx.commit());
    const auto now = block_files(idx.path());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now, in_use);
    EXPECT_EQ(get(idx.stats()).waiting, 0u);
    EXPECT_EQ(get(idx.posting_counts(combos)), plain_counts({2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(get(lib.match(query, {10, 2})).rows, before.rows);
  }
  rows_equal_oracle("folded again");
  // A rebuild files every posting in blocks, with the same counts.
  EXPECT_EQ(get(vesk::tool::rebuild_index(db, idx)), 6u);
  EXPECT_EQ(get(idx.stats()).waiting, 0u);
  EXPECT_EQ(get(idx.posting_counts(combos)), plain_counts({2, 3, 4, 5, 6, 7}));
  rows_equal_oracle("rebuilt");
}

// The filter of the waiting postings only ever says "may": a writer that
// finds none while postings wait (an index damaged or edited by hand) makes
// it again from them, so that no reader passes over their postings.
TEST(TwoStage, AWriterFindingNoFilterWhilePostingsWaitMakesItFromThem) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  std::vector<Signature> sigs;
  for (std::uint64_t seed = 40; seed < 44; ++seed) sigs.push_back(sig_of(tooltest::voices(seed, 12 * 44100)));
  const auto combos =
      vesk::tool::peak_combinations(sig_of(cut(tooltest::voices(40, 12 * 44100), 3 * 44100, 6 * 44100)));
  LibraryDb db = get(LibraryDb::open(path, true));
  auto counts = [&] {
    CandidateIndex idx = get(CandidateIndex::open(CandidateIndex::path_for(path), false));
    EXPECT_GT(get(idx.stats()).waiting, 0u);
    return get(idx.posting_counts(combos));
  };
  auto add = [&](std::size_t i) {
    IndexedWriter w = get(IndexedWriter::open(db));
    get(w.add(meta("r" + std::to_string(i)), sigs[i]));
    get(w.flush());
  };
  for (std::size_t i = 0; i < 3; ++i) add(i);
  const auto before = counts();
  ASSERT_GT(std::accumulate(before.begin(), before.end(), std::uint64_t{0}), 0u);
  edit_index(path, [](MDB_txn* txn, MDB_dbi meta_dbi) {
    char key[] = "waiting filter";
    MDB_val k{14, key};
    ASSERT_EQ(mdb_del(txn, meta_dbi, &k, nullptr), MDB_SUCCESS);
  });
  EXPECT_EQ(counts(), before);  // without a filter every combination is looked up
  add(3);
  const auto after = counts();
  {
    CandidateIndex idx = get(CandidateIndex::open(CandidateIndex::path_for(path), true));
    get(vesk::tool::rebuild_index(db, idx));
    EXPECT_EQ(get(idx.posting_counts(combos)), after);
  }
}

// A rebuild too large for one pass in memory goes through bucket files: at
// any pass size its index is the one-pass rebuild's, key by key, reference
// by reference and peak by peak, and it leaves no file behind.
TEST(TwoStage, RebuildThroughBucketFilesEqualsTheInMemoryRebuild) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  LibraryDb db = get(LibraryDb::open(path, true));
  std::vector<Signature> sigs;
  for (std::uint64_t seed = 40; seed < 47; ++seed) {
    sigs.push_back(sig_of(tooltest::voices(seed, 8 * 44100)));
    get(db.add(meta("r" + std::to_string(seed)), sigs.back()));
  }
  ASSERT_EQ(get(db.remove("3")).size(), 1u);
  std::vector<vesk::tool::Combination> combos;
  for (const Signature& s : sigs)
    for (const auto& c : vesk::tool::peak_combinations(s)) combos.push_back(c);
  CandidateIndex one = get(CandidateIndex::open(CandidateIndex::path_for(path), true));
  ASSERT_EQ(get(vesk::tool::rebuild_index(db, one)), 6u);
  const auto postings = get(one.postings(combos));
  const auto stats = get(one.stats());
  const auto ids = get(one.ids());
  std::vector<Signature> peaks;
  get(one.stored_peaks(ids, peaks));
  std::uint64_t stored_peaks = 0;
  for (const Reference& r : get(db.list())) stored_peaks += r.peaks;
  ASSERT_GT(stats.postings, 1000u);
  ASSERT_LT(stored_peaks * 2, vesk::tool::kRebuildPass);  // the default rebuild above took one pass
  // Passes of a third of the postings, of a few keys each, and of one key
  // each (the files then cover many keys at once).
  for (const std::uint64_t pass : {stats.postings / 3, std::uint64_t{40}, std::uint64_t{1}}) {
    const std::string at = dir.file("pass" + std::to_string(pass) + ".idx");
    CandidateIndex split = get(CandidateIndex::open(at, true));
    ASSERT_EQ(get(vesk::tool::rebuild_index(db, split, pass)), 6u) << pass;
    EXPECT_EQ(get(split.postings(combos)), postings) << pass;
    const auto s = get(split.stats());
    EXPECT_EQ(s.references, stats.references) << pass;
    EXPECT_EQ(s.postings, stats.postings) << pass;
    EXPECT_EQ(s.waiting, 0u) << pass;
    EXPECT_EQ(get(split.ids()), ids) << pass;
    std::vector<Signature> got;
    EXPECT_EQ(get(split.stored_peaks(ids, got)), std::vector<bool>(ids.size(), true)) << pass;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(got[i].frames, peaks[i].frames) << pass;
      EXPECT_EQ(got[i].peaks, peaks[i].peaks) << pass;
    }
    // The bucket files gone, one block file left.
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(at)) files.insert(e.path().filename().string());
    const auto blocks = block_files(at);
    ASSERT_EQ(blocks.size(), 1u) << pass;
    EXPECT_EQ(files, (std::set<std::string>{"data.mdb", "lock.mdb", *blocks.begin()})) << pass;
  }
}

// The folders beside an index folder whose name says they were left by a
// rebuild.
std::set<std::string> left_beside(const std::string& idx_dir) {
  std::set<std::string> out;
  const fs::path dir(idx_dir);
  for (const auto& e : fs::directory_iterator(dir.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(dir.filename().string() + ".new-", 0) == 0) out.insert(name);
  }
  return out;
}

// A rebuild writes a new index beside the old one and puts it in its place:
// rebuilt again and again, the index keeps its size (rebuilt over its old
// pages it grew by its whole size each time) and its folder's permissions;
// a reader opened before keeps reading the old one, a reader opened after
// answers from the new one; the folder a dead rebuild left is removed by
// the next one, unless a process still has it open.
TEST(TwoStage, ARebuildPutsAWholeNewIndexInPlaceOfTheOld) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  LibraryDb db = get(LibraryDb::open(path, true));
  // A hundred 4-minute references of real music's peak density, written
  // straight into the library: at this size a rebuild over the old pages
  // did not find room in the ones it freed, and grew the file by its size.
  std::mt19937_64 rng(5);
  std::bernoulli_distribution peak(0.05);
  std::vector<Signature> sigs;
  for (int i = 0; i < 100; ++i) {
    Signature s;
    s.frames = 5168;
    std::vector<std::uint32_t> next(vesk::peaks::kBands, 0);
    for (std::uint32_t f = 0; f < s.frames; ++f)
      for (std::uint16_t b = 0; b < vesk::peaks::kBands; ++b)
        if (f >= next[b] && peak(rng)) s.peaks.push_back({f, b}), next[b] = f + 5;
    get(db.add(meta("r" + std::to_string(i)), s));
    sigs.push_back(std::move(s));
  }
  const std::string idx_dir = CandidateIndex::path_for(path);
  {
    CandidateIndex idx = get(CandidateIndex::open(idx_dir, true));
    ASSERT_EQ(get(vesk::tool::rebuild_index(db, idx)), 100u);
  }
  fs::permissions(idx_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const Signature query = vesk::tool::slice(sigs[42], 1000, 215);
  IndexedLibrary before = get(IndexedLibrary::open(path));
  const auto rows_before = get(before.match(query, {10, 16}));
  ASSERT_FALSE(rows_before.rows.empty());
  const auto answer = [](const vesk::tool::RankedRows& r) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::uint32_t, std::uint32_t>> out;
    for (const auto& row : r.rows) out.emplace_back(r.refs[row.ref].id, row.offset, row.score, row.votes);
    return out;
  };
  std::uintmax_t first_size = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CandidateIndex idx = get(CandidateIndex::open(idx_dir, true));
    // Bucket files too.
    ASSERT_EQ(get(vesk::tool::rebuild_index(db, idx, round == 1 ? 200000 : vesk::tool::kRebuildPass)), 100u);
    EXPECT_EQ(get(idx.stats()).references, 100u);  // the caller's index is the new one
    const std::uintmax_t size = fs::file_size(idx_dir + "/data.mdb");
    if (round == 0) first_size = size;
    EXPECT_LT(size, first_size + first_size / 2);  // rebuilt over the old pages, it doubled
    EXPECT_EQ(fs::status(idx_dir).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(idx_dir)) files.insert(e.path().filename().string());
    const auto blocks = block_files(idx_dir);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(files, (std::set<std::string>{"data.mdb", "lock.mdb", *blocks.begin()}));
    EXPECT_EQ(fs::status(idx_dir + "/" + *blocks.begin()).permissions(),
              fs::status(idx_dir + "/data.mdb").permissions());
    EXPECT_EQ(left_beside(idx_dir), std::set<std::string>{});
    IndexedLibrary after = get(IndexedLibrary::open(path));
    EXPECT_EQ(after.stale(), "");
    EXPECT_EQ(answer(get(after.match(query, {10, 16}))), answer(rows_before));
    EXPECT_EQ(answer(get(before.match(query, {10, 16}))), answer(rows_before));
  }
}

// The folder a rebuild that died left beside the index is removed by the
// next rebuild, unless a process still has it open (as LMDB does, with a
// read lock on its lock file).
TEST(TwoStage, ARebuildRemovesTheFoldersDeadRebuildsLeft) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  LibraryDb db = get(LibraryDb::open(path, true));
  for (std::uint64_t seed = 60; seed < 63; ++seed)
    get(db.add(meta("r" + std::to_string(seed)), sig_of(tooltest::voices(seed, 4 * 44100))));
  const std::string idx_dir = CandidateIndex::path_for(path);
  const std::string dead = idx_dir + ".new-dead00", held = idx_dir + ".new-held00";
  for (const std::string& d : {dead, held}) {
    { CandidateIndex left = get(CandidateIndex::open(d, true)); }
    ASSERT_TRUE(fs::exists(d + "/lock.mdb"));
  }
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open((held + "/lock.mdb").c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  {
    CandidateIndex idx = get(CandidateIndex::open(idx_dir, true));
    get(vesk::tool::rebuild_index(db, idx));
  }
  EXPECT_EQ(left_beside(idx_dir), std::set<std::string>{"lib.db.idx.new-held00"});
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  {
    CandidateIndex idx = get(CandidateIndex::open(idx_dir, true));
    get(vesk::tool::rebuild_index(db, idx));
  }
  EXPECT_EQ(left_beside(idx_dir), std::set<std::string>{});
}

// A rebuild through bucket files that fails in the middle (a stored
// signature that no longer parses) leaves the index stale, and no file.
TEST(TwoStage, ARebuildThatFailsLeavesTheIndexStale) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  {
    LibraryDb db = get(LibraryDb::open(path, true));
    IndexedWriter w = get(IndexedWriter::open(db));
    for (std::uint64_t seed = 50; seed < 55; ++seed)
      get(w.add(meta("r" + std::to_string(seed)), sig_of(tooltest::voices(seed, 6 * 44100))));
    get(w.flush());
    // A reference the index has not seen, and a damaged one before it.
    get(db.add(meta("late"), sig_of(tooltest::voices(55, 6 * 44100))));
  }
  EXPECT_EQ(get(IndexedLibrary::open(path)).stale(), "the library changed since it was indexed");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE reference SET signature = 'text' WHERE id = 4", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  LibraryDb db = get(LibraryDb::open(path, false));
  CandidateIndex idx = get(CandidateIndex::open(CandidateIndex::path_for(path), true));
  const auto failed = vesk::tool::rebuild_index(db, idx, 50);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text.find("4"), std::string::npos) << failed.error().text;
  EXPECT_NE(get(IndexedLibrary::open(path)).stale(), "");
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(CandidateIndex::path_for(path)))
    files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"data.mdb", "lock.mdb"}));
  EXPECT_EQ(left_beside(CandidateIndex::path_for(path)), std::set<std::string>{});
}

// The monitor's one pass through the index against the plain slice-by-slice
// path (every slice matched against every stored reference, judged with the
// library's exact size), on recordings made of real music: stored tracks
// played from inside and back to back, with noise, a held-out track,
// silence between, a recording shorter than a slice. Every slice must give
// the same sighting, so the timelines are equal; so must every slice of the
// recording arriving in uneven pieces, as monitor --follow takes it.
TEST(IndexedTimeline, SlicesAndSegmentsEqualTheExhaustiveSlicePath) {
  const std::vector<std::string> stored = {"race1-jt.ogg", "start1-jt.ogg", "options1-jt.ogg"};
  const std::vector<std::string> held_out = {"wonrace1-jt.ogg", "lostrace-ks.ogg"};
  if (!have_music(stored) || !have_music(held_out)) GTEST_SKIP() << "needs Debian's extremetuxracer-data";
  const auto m = music_library(stored, 40, 64);
  LibraryDb& db = *m->db;
  const std::vector<std::vector<std::int32_t>>& tracks = m->tracks;
  std::vector<std::vector<std::int32_t>> others;
  for (const auto& f : held_out) others.push_back(mono_of(get(vesk::tool::read_audio((kMusic / f).string()))));

  const std::size_t s = 44100;
  struct Recording {
    const char* what;
    std::vector<std::int32_t> samples;
    std::size_t sighted, segments;  // at least
  };
  std::vector<Recording> recordings;
  {
    std::vector<std::int32_t> rec;
    auto play = [&](const std::vector<std::int32_t>& x) { rec.insert(rec.end(), x.begin(), x.end()); };
    play(cut(tracks[0], 30 * s + 123, 14 * s));
    play(std::vector<std::int32_t>(3 * s, 0));
    play(noisy(cut(tracks[1], 5 * s, 12 * s), 10, 11));
    play(cut(others[0], 10 * s, 8 * s));
    play(cut(tracks[2], 40 * s + 999, 10 * s));
    play(cut(tracks[0], 5 * s, 9 * s));
    recordings.push_back({"excerpts, silence, noise and a held-out track", std::move(rec), 35, 4});
  }
  {
    // Whole stretches back to back from a held-out track into the stored
    // ones, all under noise, ending part way into a slice hop.
    std::vector<std::int32_t> rec = cut(others[1], 20 * s, 9 * s);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      const auto x = cut(tracks[t], t * 17 * s, 25 * s + t * 4321);
      rec.insert(rec.end(), x.begin(), x.end());
    }
    recordings.push_back({"tracks back to back under noise", noisy(std::move(rec), 12, 5), 55, 3});
  }
  recordings.push_back({"shorter than a slice", cut(tracks[1], 60 * s, 4 * s), 1, 1});
  recordings.push_back({"silence and a held-out track only",
                        [&] {
                          std::vector<std::int32_t> rec(2 * s, 0);
                          const auto x = cut(others[0], 30 * s, 12 * s);
                          rec.insert(rec.end(), x.begin(), x.end());
                          return rec;
                        }(),
                        0, 0});

  // The plain path's references.
  IndexBuilder all;
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, Signature> sigs;
  std::map<std::int64_t, std::int64_t> groups;
  vesk::tool::LibraryStats whole;
  for (auto& [ref, sig] : get(db.load())) {
    ids.push_back(ref.id);
    groups[ref.id] = ref.group;
    whole.references += 1;
    whole.windows += sig.frames;
    get(vesk::ffi::index_append(all, sig));
    sigs[ref.id] = std::move(sig);
  }
  IndexedLibrary lib = get(IndexedLibrary::open(m->dir.file("lib.db")));
  ASSERT_EQ(lib.stale(), "");

  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.what);
    const Signature recording = sig_of(r.samples);
    vesk::tool::IndexedMonitor monitor = get(vesk::tool::IndexedMonitor::open(lib, {}));
    std::vector<vesk::tool::Sighting> one_pass_seen;
    const auto segments = get(vesk::tool::indexed_timeline(monitor, recording, &one_pass_seen));
    std::map<std::uint32_t, vesk::tool::Sighting> one_pass;
    for (const auto& seen : one_pass_seen) one_pass.emplace(seen.start, seen);
    std::vector<vesk::tool::Sighting> plain_seen;
    for (const std::uint32_t start :
         vesk::tool::slice_starts(recording.frames, vesk::tool::kSliceWindows, vesk::tool::kSliceHop)) {
      const Signature q = vesk::tool::slice(recording, start, vesk::tool::kSliceWindows);
      std::vector<vesk::tool::Candidate> rows;
      for (const auto& match : vesk::ffi::index_match(all, q)) {
        if (rows.size() == vesk::tool::kDecisionRows) break;
        const std::int64_t id = ids[match.id];
        rows.push_back({static_cast<std::uint64_t>(id), groups[id], match.offset, match.score, match.votes});
      }
      const auto d = vesk::tool::decide(
          q, rows, [&](std::uint64_t id) -> const Signature& { return sigs.at(static_cast<std::int64_t>(id)); }, whole);
      const auto got = one_pass.find(start);
      ASSERT_EQ(got != one_pass.end(), d.match) << "slice at window " << start;
      if (!d.match) continue;
      const vesk::tool::Sighting want{start, d.ranked.front().row.ref, d.offset + start, d.confidence};
      plain_seen.push_back(want);
      EXPECT_EQ(got->second.ref, want.ref) << "slice at window " << start;
      EXPECT_EQ(got->second.offset, want.offset) << "slice at window " << start;
      EXPECT_EQ(got->second.confidence, want.confidence) << "slice at window " << start;
    }
    EXPECT_EQ(one_pass.size(), plain_seen.size());
    // Stored music is sighted; the comparison is not vacuous.
    EXPECT_GE(plain_seen.size(), r.sighted);
    const auto plain = vesk::tool::timeline_segments(plain_seen, recording, [&](std::uint64_t id) -> const Signature& {
      return sigs.at(static_cast<std::int64_t>(id));
    });
    ASSERT_EQ(segments.size(), plain.size());
    ASSERT_GE(segments.size(), r.segments);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].ref, plain[i].ref) << "segment " << i;
      EXPECT_EQ(segments[i].offset, plain[i].offset) << "segment " << i;
      EXPECT_EQ(segments[i].begin, plain[i].begin) << "segment " << i;
      EXPECT_EQ(segments[i].end, plain[i].end) << "segment " << i;
      EXPECT_EQ(segments[i].confidence, plain[i].confidence) << "segment " << i;
      EXPECT_EQ(segments[i].sightings, plain[i].sightings) << "segment " << i;
      EXPECT_EQ(monitor.reference(static_cast<std::int64_t>(segments[i].ref)).id,
                static_cast<std::int64_t>(segments[i].ref));
    }

    // The same recording arriving in uneven pieces, each slice sighted as
    // soon as it can be and what lies behind it forgotten.
    vesk::tool::IndexedMonitor live = get(vesk::tool::IndexedMonitor::open(lib, {}));
    std::mt19937 rng(7);
    std::uint32_t next = 0;
    std::size_t live_sighted = 0;
    const auto sight_ready = [&] {
      while (next + vesk::tool::kSliceWindows <= live.sightable()) {
        const auto got = get(live.sight(next));
        const auto want = one_pass.find(next);
        ASSERT_EQ(got.has_value(), want != one_pass.end()) << "live slice at window " << next;
        if (got) {
          ++live_sighted;
          EXPECT_EQ(got->ref, want->second.ref) << "live slice at window " << next;
          EXPECT_EQ(got->offset, want->second.offset) << "live slice at window " << next;
          EXPECT_EQ(got->confidence, want->second.confidence) << "live slice at window " << next;
        }
        next += vesk::tool::kSliceHop;
      }
      live.forget_before(next);
      const auto& kept = live.recording().peaks;
      EXPECT_TRUE(kept.empty() || kept.front().frame >= next) << "peaks kept from " << kept.front().frame;
    };
    for (std::uint32_t final = 0; final < recording.frames;) {
      const std::uint32_t from = final;
      final = std::min(recording.frames, final + 1 + static_cast<std::uint32_t>(rng() % 60));
      std::vector<vesk::peaks::Peak> piece;
      for (const auto& p : recording.peaks)
        if (p.frame >= from && p.frame < final) piece.push_back(p);
      get(live.add(piece, final));
      sight_ready();
    }
    get(live.finish());
    sight_ready();
    // All but the last slice, flush with the end, come at whole hops.
    if (recording.frames >= vesk::tool::kSliceWindows) {
      EXPECT_GE(live_sighted + 1, r.sighted);
    }
  }
}

// Readers and writers of one index in one process share its environment
// (LMDB allows one a process): a writer joins a reader's, grows the file
// past the reader's map, and the reader sees the change; a reader opened
// during a write sees the state before it; after they all close, another
// index opens and writes (a second environment of a folder used to reset the
// lock table under an open transaction, and a later lock crashed).
TEST(TwoStage, ReadersAndAWriterOfOneIndexInOneProcessShareIt) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  {
    LibraryDb db = get(LibraryDb::open(path, true));
    IndexedWriter w = get(IndexedWriter::open(db));
    get(w.add(meta("r0"), sig_of(tooltest::voices(70, 6 * 44100))));
    get(w.flush());
  }
  const std::string idx_dir = CandidateIndex::path_for(path);
  IndexedLibrary reader = get(IndexedLibrary::open(path));
  const auto before = get(reader.index().ids());
  const auto size_before = std::filesystem::file_size(idx_dir + "/data.mdb");
  {
    CandidateIndex writer = get(CandidateIndex::open(idx_dir, true));
    get(writer.begin());
    for (std::int64_t id = 100; id < 108; ++id)
      get(writer.add(id, sig_of(tooltest::voices(static_cast<std::uint64_t>(id), 20 * 44100))));
    IndexedLibrary during = get(IndexedLibrary::open(path));
    EXPECT_EQ(get(during.index().ids()), before);
    get(writer.commit());
    EXPECT_EQ(get(during.index().ids()).size(), before.size() + 8);
  }
  EXPECT_GT(std::filesystem::file_size(idx_dir + "/data.mdb"), size_before);
  EXPECT_EQ(get(reader.index().ids()).size(), before.size() + 8);
  const auto found = get(reader.index().candidates(
      vesk::tool::peak_combinations(sig_of(cut(tooltest::voices(104, 20 * 44100), 44100, 5 * 44100))), 1));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().id, 104);
  { IndexedLibrary gone = std::move(reader); }
  ScratchDir other;
  const std::string path2 = other.file("lib.db");
  LibraryDb db = get(LibraryDb::open(path2, true));
  IndexedWriter w = get(IndexedWriter::open(db));
  get(w.add(meta("s0"), sig_of(tooltest::voices(71, 6 * 44100))));
  get(w.flush());
  EXPECT_EQ(get(IndexedLibrary::open(path2)).stale(), "");
}

// An index of the previous layout (no peaks kept for rescoring) is never
// read as current: readers find it made by another version, and the next
// writer rebuilds it with the same answers as a fresh one.
TEST(TwoStage, AnIndexOfThePreviousLayoutIsStaleAndRebuilt) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  std::vector<Signature> sigs;
  for (std::uint64_t seed = 20; seed < 24; ++seed) sigs.push_back(sig_of(tooltest::voices(seed, 12 * 44100)));
  const Signature query = sig_of(cut(tooltest::voices(22, 12 * 44100), 4 * 44100, 5 * 44100));
  {
    LibraryDb db = get(LibraryDb::open(path, true));
    IndexedWriter w = get(IndexedWriter::open(db));
    for (std::size_t i = 0; i < sigs.size(); ++i) get(w.add(meta("r" + std::to_string(i)), sigs[i]));
    get(w.flush());
  }
  const auto current = get(get(IndexedLibrary::open(path)).match(query, {10, 16}));
  ASSERT_FALSE(current.rows.empty());
  // What the previous version left: layout 1 and no peaks table.
  edit_index(path, [](MDB_txn* txn, MDB_dbi meta_dbi) {
    MDB_dbi peaks_dbi = 0;
    ASSERT_EQ(mdb_dbi_open(txn, "peaks", 0, &peaks_dbi), MDB_SUCCESS);
    ASSERT_EQ(mdb_drop(txn, peaks_dbi, 1), MDB_SUCCESS);
    char layout_key[] = "layout", one[] = "1";
    MDB_val k{6, layout_key}, v{1, one};
    ASSERT_EQ(mdb_put(txn, meta_dbi, &k, &v, 0), MDB_SUCCESS);
  });
  EXPECT_EQ(get(IndexedLibrary::open(path)).stale(), "made by another version");
  {
    LibraryDb db = get(LibraryDb::open(path, false));
    IndexedWriter w = get(IndexedWriter::open(db));
  }
  IndexedLibrary lib = get(IndexedLibrary::open(path));
  EXPECT_EQ(lib.stale(), "");
  const auto rebuilt = get(lib.match(query, {10, 16}));
  EXPECT_EQ(rebuilt.rows, current.rows);
  ASSERT_EQ(rebuilt.refs.size(), current.refs.size());
  for (std::size_t i = 0; i < rebuilt.refs.size(); ++i) EXPECT_EQ(rebuilt.refs[i].id, current.refs[i].id);
}

// The key blocks' file is checked as it is mapped: a file missing, cut
// short or of another kind makes the index stale, and the next writer
// rebuilds it; a directory entry pointing outside the file is an error of
// the lookup, never a read outside the map. Files that changes which never
// committed left (a crash in a fold) go with the next file change.
TEST(TwoStage, AMissingOrDamagedBlockFileIsFoundAndRebuilt) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  const std::string idx_dir = CandidateIndex::path_for(path);
  LibraryDb db = get(LibraryDb::open(path, true));
  for (std::uint64_t seed = 60; seed < 66; ++seed)
    get(db.add(meta("r" + std::to_string(seed)), sig_of(tooltest::voices(seed, 10 * 44100))));
  {
    CandidateIndex idx = get(CandidateIndex::open(idx_dir, true));
    ASSERT_EQ(get(vesk::tool::rebuild_index(db, idx)), 6u);
  }
  const Signature query = sig_of(cut(tooltest::voices(62, 10 * 44100), 3 * 44100, 5 * 44100));
  // Fewer rows and candidates than references: the candidates come from the blocks.
  const auto good = get(get(IndexedLibrary::open(path)).match(query, {2, 2})).rows;
  ASSERT_FALSE(good.empty());
  // The index's block file and its bytes, as each case finds them.
  std::string file;
  std::vector<std::uint8_t> bytes;
  const auto current = [&] {
    const auto names = block_files(idx_dir);
    ASSERT_EQ(names.size(), 1u);
    file = idx_dir + "/" + *names.begin();
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto write = [&](const std::vector<std::uint8_t>& b) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  const std::size_t directory_at = 64, data_at = 64 + 8 * (std::size_t{vesk::tool::kFileBlocks} + 1);
  struct Case {
    const char* what;
    std::function<void()> damage;
    bool stale;  // else the lookups fail
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(file); }, true},
      {"cut short",
       [&] {
         write({bytes.begin(), bytes.end() - 100});
       },
       true},
      {"cut inside its directory",
       [&] {
         write({bytes.begin(), bytes.begin() + 1000});
       },
       true},
      {"another kind of file",
       [&] {
         auto b = bytes;
         b[0] ^= 0xff;
         write(b);
       },
       true},
      {"blocks past the data",
       [&] {
         auto b = bytes;
         const std::uint64_t past = bytes.size();  // every block's end but the last entry
         for (std::size_t i = 1; i < vesk::tool::kFileBlocks; ++i)
           std::memcpy(b.data() + directory_at + 8 * i, &past, 8);
         write(b);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    current();
    ASSERT_GT(bytes.size(), data_at);
    c.damage();
    {
      IndexedLibrary lib = get(IndexedLibrary::open(path));
      if (c.stale) {
        EXPECT_EQ(lib.stale(), "its key blocks are missing or damaged");
      } else {
        EXPECT_EQ(lib.stale(), "");
        const auto r = lib.match(query, {2, 2});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().text.find("reindex"), std::string::npos) << r.error().text;
      }
    }
    // The next writer rebuilds a stale index; a lookup's damage needs a reindex.
    if (c.stale) {
      LibraryDb writer_db = get(LibraryDb::open(path, false));
      IndexedWriter w = get(IndexedWriter::open(writer_db));
    } else {
      CandidateIndex idx = get(CandidateIndex::open(idx_dir, true));
      ASSERT_EQ(get(vesk::tool::rebuild_index(db, idx)), 6u);
    }
    IndexedLibrary lib = get(IndexedLibrary::open(path));
    EXPECT_EQ(lib.stale(), "");
    EXPECT_EQ(get(lib.match(query, {2, 2})).rows, good);
  }
  // A file a crashed change left goes with the next change of the file.
  current();
  const std::string stray = idx_dir + "/blocks-00000000000000a1";
  fs::copy_file(file, stray);
  {
    IndexedWriter w = get(IndexedWriter::open(db));
    get(w.add(meta("late"), sig_of(tooltest::voices(70, 10 * 44100))));
    get(w.flush());
  }
  EXPECT_TRUE(fs::exists(stray));  // an add files no block file
  CandidateIndex idx = get(CandidateIndex::open(idx_dir, true));
  get(idx.begin());
  get(idx.fold());
  get(idx.commit());
  EXPECT_EQ(block_files(idx_dir).size(), 1u);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(get(get(IndexedLibrary::open(path)).match(query, {2, 2})).rows, good);
}

// An index opened before a rebuild put a new folder in its place reads its
// own folder's block file, even when it maps it only afterwards: the files
// are found through the folder it opened, not its name.
TEST(TwoStage, AnIndexOpenedBeforeARebuildReadsItsOwnBlockFile) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  const std::string idx_dir = CandidateIndex::path_for(path);
  LibraryDb db = get(LibraryDb::open(path, true));
  for (std::uint64_t seed = 80; seed < 84; ++seed)
    get(db.add(meta("r" + std::to_string(seed)), sig_of(tooltest::voices(seed, 10 * 44100))));
  const auto combos =
      vesk::tool::peak_combinations(sig_of(cut(tooltest::voices(81, 10 * 44100), 2 * 44100, 5 * 44100)));
  {
    CandidateIndex idx = get(CandidateIndex::open(idx_dir, true));
    ASSERT_EQ(get(vesk::tool::rebuild_index(db, idx)), 4u);
  }
  CandidateIndex early = get(CandidateIndex::open(idx_dir, false));  // nothing looked up yet
  const auto old_files = block_files(idx_dir);
  {
    CandidateIndex idx = get(CandidateIndex::open(idx_dir, true));
    ASSERT_EQ(get(vesk::tool::rebuild_index(db, idx)), 4u);
  }
  ASSERT_NE(block_files(idx_dir), old_files);  // the folder there now holds another file
  CandidateIndex late = get(CandidateIndex::open(idx_dir, false));
  const auto counts = get(late.posting_counts(combos));
  ASSERT_GT(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), 0u);
  EXPECT_EQ(get(early.posting_counts(combos)), counts);
}

// The index keeps the windows of the references it holds, the library size
// a confidence is measured against, in step with every change: adds, an
// entry replaced by new content at its path, removals through the writer and
// behind its back (then synced), a rebuild; an index made before it kept the
// total answers with the library's, and the next writer records it.
TEST(TwoStage, TheIndexKeepsTheLibrarysWindowsThroughEveryChange) {
  ScratchDir dir;
  const std::string path = dir.file("lib.db");
  std::vector<Signature> sigs;
  for (std::uint64_t seed = 30; seed < 36; ++seed)
    sigs.push_back(sig_of(tooltest::voices(seed, static_cast<std::size_t>(8 + seed % 5) * 44100)));
  LibraryDb db = get(LibraryDb::open(path, true));
  auto library_windows = [&] { return get(db.totals()).second; };
  auto index_windows = [&] { return get(get(IndexedLibrary::open(path)).windows()); };
  auto recorded = [&] {
    CandidateIndex idx = get(CandidateIndex::open(CandidateIndex::path_for(path), false));
    return get(idx.stats()).windows;
  };
  {
    IndexedWriter w = get(IndexedWriter::open(db));
    for (std::size_t i = 0; i < 4; ++i) get(w.add(meta("r" + std::to_string(i)), sigs[i]));
    get(w.flush());
  }
  ASSERT_GT(library_windows(), 0u);
  EXPECT_EQ(index_windows(), library_windows());
  {
    IndexedWriter w = get(IndexedWriter::open(db));
    Reference moved = meta("r1-new");
    moved.path = meta("r1").path;  // new content at a stored path replaces the entry
    EXPECT_EQ(get(w.store(moved, sigs[4])).replaced.size(), 1u);
    EXPECT_EQ(get(w.remove("r2")).size(), 1u);
    get(w.flush());
  }
  EXPECT_EQ(get(db.ids()).size(), 3u);
  EXPECT_EQ(index_windows(), library_windows());
  ASSERT_EQ(get(db.remove("r0")).size(), 1u);  // behind the index
  EXPECT_NE(index_windows(), library_windows());
  {
    IndexedWriter w = get(IndexedWriter::open(db));
    get(w.add(meta("r5"), sigs[5]));
    get(w.flush());
  }
  EXPECT_EQ(index_windows(), library_windows());
  {
    CandidateIndex idx = get(CandidateIndex::open(CandidateIndex::path_for(path), true));
    get(vesk::tool::rebuild_index(db, idx));
  }
  EXPECT_EQ(recorded(), std::optional<std::uint64_t>(library_windows()));
  // What an index of the previous version holds: no total.
  edit_index(path, [](MDB_txn* txn, MDB_dbi meta_dbi) {
    char key[] = "windows";
    MDB_val k{7, key};
    ASSERT_EQ(mdb_del(txn, meta_dbi, &k, nullptr), MDB_SUCCESS);
  });
  EXPECT_EQ(recorded(), std::nullopt);
  EXPECT_EQ(get(IndexedLibrary::open(path)).stale(), "");
  EXPECT_EQ(index_windows(), library_windows());
  { IndexedWriter w = get(IndexedWriter::open(db)); }
  EXPECT_EQ(recorded(), std::optional<std::uint64_t>(library_windows()));
}

// Hashes describe the group, not where it is: the same peaks later in time
// give the same hashes at later anchors. Every choice of partners is filed
// once, groups of different sizes never share a hash, and keep_in keeps its
// share.
TEST(PeakCombinations, ShiftedPeaksGiveTheSameHashesAndEveryGroupIsFiledOnce) {
  const Signature s = sig_of(tooltest::voices(3, 10 * 44100));
  Signature later = s;
  for (auto& p : later.peaks) p.frame += 1000;
  later.frames += 1000;
  const auto a = vesk::tool::peak_combinations(s), b = vesk::tool::peak_combinations(later);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].hash, b[i].hash);
    EXPECT_EQ(a[i].window + 1000, b[i].window);
  }
  // The partners of each anchor counted plainly: the first `partners` peaks
  // in later windows, no further than `reach`.
  auto groups = [&](const vesk::tool::CombinationRule& rule) {
    std::uint64_t n = 0;
    for (std::size_t x = 0; x < s.peaks.size(); ++x) {
      std::uint64_t partners = 0;
      for (std::size_t y = x + 1; y < s.peaks.size() && partners < rule.partners; ++y) {
        if (s.peaks[y].frame == s.peaks[x].frame) continue;
        if (s.peaks[y].frame - s.peaks[x].frame > rule.reach) break;
        ++partners;
      }
      std::uint64_t c = 1;  // partners choose peaks - 1
      for (std::uint64_t i = 1; i < rule.peaks; ++i) c = c * (partners - rule.peaks + 1 + i) / i;
      n += partners + 1 >= rule.peaks ? c : 0;
    }
    return n;
  };
  std::set<std::uint32_t> seen;
  for (const std::uint32_t size : {2u, 3u, 4u, 5u}) {
    vesk::tool::CombinationRule rule = vesk::tool::kIndexRule;
    rule.peaks = size;
    rule.keep_in = 1;
    const auto all = vesk::tool::peak_combinations(s, rule);
    EXPECT_EQ(all.size(), groups(rule)) << size << " peaks";
    std::set<std::uint32_t> own;
    for (const auto& c : all) own.insert(c.hash);
    for (const std::uint32_t h : own) {
      EXPECT_EQ(seen.count(h), 0u) << size << " peaks share a hash with fewer";
    }
    seen.insert(own.begin(), own.end());
    if (size == vesk::tool::kIndexRule.peaks) {
      EXPECT_NEAR(static_cast<double>(a.size()) / static_cast<double>(all.size()), 1.0 / vesk::tool::kIndexRule.keep_in,
                  0.05);
    }
  }
}

}  // namespace
