// SPDX-License-Identifier: MIT
#include "library_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "audio_file.hpp"
#include "reference/signature_stream.hpp"
#include "sharded_index.hpp"
#include "tool_files.hpp"

namespace {

using tooltest::ScratchDir;
using vesk::tool::LibraryDb;
using vesk::tool::Reference;

LibraryDb open_db(const std::string& path, bool create) {
  vesk::Result<LibraryDb> db = LibraryDb::open(path, create);
  if (!db.ok()) throw std::runtime_error(db.error().text);
  return std::move(db).value();
}

Reference meta(const std::string& name, const std::string& hash) {
  Reference r;
  r.name = name;
  r.path = "/music/" + name;
  r.format = "FLAC 16-bit";
  r.source_rate = 48000;
  r.channels = 2;
  r.seconds = 12.5;
  r.hash = hash;
  return r;
}

vesk::peaks::Signature sig_of(std::uint64_t seed, std::size_t seconds) {
  return vesk::peaks::signature(tooltest::voices(seed, seconds * 44100), 1).value();
}

// Runs SQL on a database file behind the library's back.
void sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(LibraryDb, RoundTripListRemoveAndIdsNeverReused) {
  ScratchDir dir;
  const std::string path = dir.file("lib.vesk");
  {
    LibraryDb db = open_db(path, true);
    EXPECT_EQ(db.add(meta("a.flac", "aa"), sig_of(1, 5)).value(), 1);
    EXPECT_EQ(db.add(meta("b.flac", "bb"), sig_of(2, 6)).value(), 2);
    EXPECT_EQ(db.add(meta("c.flac", "cc"), sig_of(3, 7)).value(), 3);
    EXPECT_EQ(db.add(meta("b.flac", "b2"), sig_of(4, 3)).value(), 4);
    // The same content again is refused and changes nothing.
    const vesk::Result<std::int64_t> again = db.add(meta("copy.flac", "aa"), sig_of(1, 5));
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().text.find("same content already stored"), std::string::npos);
    EXPECT_TRUE(db.contains_hash("cc").value());
    EXPECT_FALSE(db.contains_hash("dd").value());
  }
  LibraryDb db = open_db(path, false);
  const std::vector<Reference> all = db.list().value();
  ASSERT_EQ(all.size(), 4u);
  const Reference& b = all[1];
  EXPECT_EQ(b.id, 2);
  EXPECT_EQ(b.name, "b.flac");
  EXPECT_EQ(b.path, "/music/b.flac");
  EXPECT_EQ(b.format, "FLAC 16-bit");
  EXPECT_EQ(b.source_rate, 48000u);
  EXPECT_EQ(b.channels, 2);
  EXPECT_EQ(b.seconds, 12.5);
  EXPECT_EQ(b.hash, "bb");
  const vesk::peaks::Signature sb = sig_of(2, 6);
  EXPECT_EQ(b.frames, sb.frames);
  EXPECT_EQ(b.peaks, sb.peaks.size());
  EXPECT_EQ(b.added_at.size(), 20u);  // 2026-01-02T03:04:05Z

  const auto loaded = db.load().value();
  ASSERT_EQ(loaded.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded[i].second.peaks, sig_of(i + 1, 5 + i).peaks);
    EXPECT_EQ(loaded[i].second.frames, sig_of(i + 1, 5 + i).frames);
  }

  // By name removes every entry of that name, by id just that one.
  const std::vector<Reference> gone = db.remove("b.flac").value();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].id, 2);
  EXPECT_EQ(gone[1].id, 4);
  EXPECT_EQ(db.remove("3").value().size(), 1u);
  EXPECT_TRUE(db.remove("3").value().empty());
  EXPECT_TRUE(db.remove("nothing").value().empty());
  EXPECT_EQ(db.add(meta("d.flac", "dd"), sig_of(5, 4)).value(), 5);
  const std::vector<Reference> left = db.list().value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "a.flac");
  EXPECT_EQ(left[1].id, 5);
}

TEST(LibraryDb, FileCarriesItsIdentityAndWal) {
  ScratchDir dir;
  const std::string path = dir.file("lib.vesk");
  open_db(path, true);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  auto one = [&](const char* q) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, q, -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::string v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  };
  EXPECT_EQ(one("PRAGMA application_id"), "1447383883");
  EXPECT_EQ(one("PRAGMA user_version"), "1");
  EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
  sqlite3_close(db);
}

struct BadDb {
  const char* name;
  std::function<void(const std::string& path)> make;  // spoils the library at path
  const char* reason;
};

// A library filled with a few references, for the cases to spoil.
void good_library(const std::string& path) {
  LibraryDb db = open_db(path, true);
  for (std::uint64_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(db.add(meta("r" + std::to_string(i) + ".wav", "h" + std::to_string(i)), sig_of(i, 20)).ok());
  }
}

// Every damaged, foreign or unexpected database fails on open or on load
// with a text naming the file and the reason, and never crashes.
TEST(LibraryDb, BadDatabasesSayWhy) {
  const std::vector<BadDb> cases = {
      {"missing", [](const std::string&) {}, "no such file"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "is a directory"},
      {"a text file", [](const std::string& p) { tooltest::write_bytes(p, std::vector<std::uint8_t>(5000, 'x')); },
       "not a vesk reference library (file is not a database)"},
      {"an empty file", [](const std::string& p) { tooltest::write_bytes(p, {}); },
       "not a vesk reference library (an empty database)"},
      {"another application's database",
       [](const std::string& p) { sql(p, "CREATE TABLE t (x); PRAGMA application_id = 7;"); },
       "not a vesk reference library (application id 7)"},
      {"a plain database with tables", [](const std::string& p) { sql(p, "CREATE TABLE reference (x);"); },
       "not a vesk reference library (application id 0)"},
      {"a newer schema",
       [](const std::string& p) {
         good_library(p);
         sql(p, "PRAGMA user_version = 2;");
       },
       "made by a newer vesk (schema version 2, this one reads 1)"},
      {"a missing column",
       [](const std::string& p) {
         good_library(p);
         sql(p, "ALTER TABLE reference DROP COLUMN added_at;");
       },
       "damaged library (no such column: added_at)"},
      {"a stored stream that does not parse",
       [](const std::string& p) {
         good_library(p);
         sql(p, "UPDATE reference SET signature = x'0000000100000001' WHERE id = 3;");
       },
       "entry 3 (r3.wav): stored signature does not parse"},
      {"a signature that is not a blob",
       [](const std::string& p) {
         good_library(p);
         sql(p, "UPDATE reference SET signature = 'text' WHERE id = 5;");
       },
       "entry 5 (r5.wav): signature is not a blob"},
      {"frames that disagree with the stream",
       [](const std::string& p) {
         good_library(p);
         sql(p, "UPDATE reference SET frames = frames + 1 WHERE id = 2;");
       },
       "entry 2 (r2.wav): stored signature disagrees with its frames and peaks columns"},
      {"a channel count out of range",
       [](const std::string& p) {
         good_library(p);
         sql(p, "UPDATE reference SET channels = 70000 WHERE id = 4;");
       },
       "entry 4 (r4.wav): bad value in column channels"},
      {"a truncated file",
       [](const std::string& p) {
         good_library(p);
         std::vector<std::uint8_t> b = tooltest::read_bytes(p);
         ASSERT_GT(b.size(), 8192u);
         b.resize(b.size() / 2);
         tooltest::write_bytes(p, b);
       },
       "database disk image is malformed"},
  };
  for (const BadDb& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("lib.vesk");
    c.make(path);
    std::string failure;
    vesk::Result<LibraryDb> db = LibraryDb::open(path, false);
    if (!db.ok()) {
      failure = db.error().text;
    } else {
      const auto loaded = db.value().load();
      ASSERT_FALSE(loaded.ok());
      failure = loaded.error().text;
    }
    EXPECT_EQ(failure.rfind(path + ": ", 0), 0u) << failure;
    EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
  }
}

// Loading stored signatures gives exactly the ranking that fingerprinting
// the same files again gives.
TEST(LibraryDb, LoadedRankingEqualsRefingerprinted) {
  ScratchDir dir;
  const struct {
    const char* name;
    int format;
    int rate;
    int channels;
  } files[] = {
      {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1},   {"b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2},
      {"c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 1},   {"d.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1},
      {"e.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 44100, 2}, {"f.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 1},
  };
  std::vector<std::string> paths;
  std::uint64_t seed = 40;
  for (const auto& f : files) {
    paths.push_back(dir.file(f.name));
    tooltest::write_audio(
        paths.back(), f.format, f.rate, f.channels,
        tooltest::spread(tooltest::at_rate(tooltest::voices(seed++, 15 * 44100), f.rate), f.channels));
  }
  const std::string db_path = dir.file("lib.vesk");
  {
    LibraryDb db = open_db(db_path, true);
    for (const std::string& p : paths) {
      const vesk::tool::Fingerprint fp = vesk::tool::fingerprint_file(p).value();
      Reference r = meta(p, vesk::tool::content_hash(p).value());
      ASSERT_TRUE(db.add(r, fp.signature).ok());
    }
  }
  vesk::tool::ShardedIndex stored(3);
  LibraryDb db = open_db(db_path, false);
  auto loaded = db.load().value();
  for (auto& [ref, sig] : loaded) stored.add(std::move(sig));
  vesk::tool::ShardedIndex fresh(2);
  for (const std::string& p : paths) fresh.add(vesk::tool::fingerprint_file(p).value().signature);

  for (std::uint64_t s = 40; s < 47; ++s) {  // every source, and one in none of them
    const std::vector<std::int32_t> whole = tooltest::voices(s, 15 * 44100);
    const std::vector<std::int32_t> q(whole.begin() + 40000, whole.begin() + 40000 + 5 * 44100);
    const vesk::peaks::Signature query = vesk::peaks::signature(q, 1).value();
    const std::vector<vesk::tool::Row> rows = stored.match(query);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows, fresh.match(query));
    if (s < 46) {
      EXPECT_EQ(rows[0].ref, s - 40);
    }
  }
}

TEST(LibraryDb, ContentHashIsSha256OfTheBytes) {
  const std::string abc = "abc";
  EXPECT_EQ(vesk::tool::content_hash_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
