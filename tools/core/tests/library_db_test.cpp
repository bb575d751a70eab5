// SPDX-License-Identifier: MIT
#include "library_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "audio_file.hpp"
#include "folder_walk.hpp"
#include "reference/signature_stream.hpp"
#include "same_recording.hpp"
#include "sharded_index.hpp"
#include "sqlite_guard.hpp"
#include "tool_files.hpp"

namespace {

using tooltest::ScratchDir;
using vesk::tool::Access;
using vesk::tool::LibraryDb;
using vesk::tool::Reference;

// Turns a failed open into an exception carrying the library's own error text, so a test that
// expects success stops there with the reason. The handle is moved out of the result, and the
// caller's variable or temporary then decides when the database closes.
LibraryDb open_db(const std::string& path, bool create) {
  vesk::Result<LibraryDb> db = LibraryDb::open(path, create);
  if (!db.ok()) throw std::runtime_error(db.error().text);
  return std::move(db).value();
}

// Builds an entry whose path follows from its name, so two calls with the same name also share a
// path; tests that need one name in two folders set path afterwards. The hash is only a label
// chosen by the caller, such as "aa", and is not computed from any content.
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

// Synthesises the given number of seconds at 44100 samples each and fingerprints them as one
// channel. Tests call it again with the same seed and length to get the expected peaks, so equal
// arguments must give equal signatures.
vesk::peaks::Signature sig_of(std::uint64_t seed, std::size_t seconds) {
  return vesk::peaks::signature(tooltest::voices(seed, seconds * 44100), 1).value();
}

// Runs SQL on a database file behind the library's back.
void sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper only; the calling test or lambda carries on with the
  // file as it then is.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  // This check does not return on failure, so the message is still freed and the connection closed
  // below. sqlite3_free accepts the null that err holds after success.
  EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(LibraryDb, RoundTripListRemoveAndIdsNeverReused) {
  ScratchDir dir;
  const std::string path = dir.file("lib.vesk");
  {
    // The inner scope closes this handle before the library is opened again, so the checks further
    // down read what reached the file and not the state of the first handle.
    LibraryDb db = open_db(path, true);
    EXPECT_EQ(db.add(meta("a.flac", "aa"), sig_of(1, 5)).value(), 1);
    EXPECT_EQ(db.add(meta("b.flac", "bb"), sig_of(2, 6)).value(), 2);
    EXPECT_EQ(db.add(meta("c.flac", "cc"), sig_of(3, 7)).value(), 3);
    Reference other_b = meta("b.flac", "b2");  // the same name in another folder
    other_b.path = "/other/b.flac";
    EXPECT_EQ(db.add(other_b, sig_of(4, 3)).value(), 4);
    // The same content again is refused and changes nothing.
    const vesk::Result<std::int64_t> again = db.add(meta("copy.flac", "aa"), sig_of(1, 5));
    ASSERT_FALSE(again.ok());
    // The name and path differ from entry 1 and only the hash "aa" is shared, so it is the hash
    // that decides what counts as the same content.
    EXPECT_NE(again.error().text.find("same content already stored (entry 1)"), std::string::npos);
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
  // 12.5 has an exact binary form, so comparing the doubles for equality holds after a trip
  // through a REAL column.
  EXPECT_EQ(b.seconds, 12.5);
  EXPECT_EQ(b.hash, "bb");
  const vesk::peaks::Signature sb = sig_of(2, 6);
  EXPECT_EQ(b.frames, sb.frames);
  EXPECT_EQ(b.peaks, sb.peaks.size());
  // Only the length can be checked, because the time differs on each run: 10 characters of date, a
  // T, 8 of time and a Z make 20.
  EXPECT_EQ(b.added_at.size(), 20u);  // 2026-01-02T03:04:05Z

  const auto loaded = db.load().value();
  ASSERT_EQ(loaded.size(), 4u);
  // The first three entries follow a pattern: index 0 was sig_of(1, 5) and index 2 was sig_of(3,
  // 7). The fourth was sig_of(4, 3), which breaks it, so the loop stops before that one.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded[i].second.peaks, sig_of(i + 1, 5 + i).peaks);
    EXPECT_EQ(loaded[i].second.frames, sig_of(i + 1, 5 + i).frames);
  }

  // By name removes every entry of that name, by id just that one.
  const std::vector<Reference> gone = db.remove("b.flac").value();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].id, 2);
  EXPECT_EQ(gone[1].id, 4);
  // The argument is text, and "3" is taken as an id here, which removes c.flac. Asking again gives
  // an empty list and not an error, as does a name that matches nothing.
  EXPECT_EQ(db.remove("3").value().size(), 1u);
  EXPECT_TRUE(db.remove("3").value().empty());
  EXPECT_TRUE(db.remove("nothing").value().empty());
  // Entries 2, 3 and 4 are gone and the highest id left is 1, yet the new entry gets 5. An id
  // noted down elsewhere can therefore never come to mean a different file.
  EXPECT_EQ(db.add(meta("d.flac", "dd"), sig_of(5, 4)).value(), 5);
  const std::vector<Reference> left = db.list().value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "a.flac");
  EXPECT_EQ(left[1].id, 5);
}

TEST(LibraryDb, FileCarriesItsIdentityAndWal) {
  ScratchDir dir;
  const std::string path = dir.file("lib.vesk");
  // The returned handle is a temporary that dies at the end of this statement, so the library is
  // closed before the plain SQLite connection looks at it.
  open_db(path, true);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Returns the first column of the first row as text. The text is copied into a string before the
  // statement is finalized, because SQLite frees the column's memory at that point.
  auto one = [&](const char* q) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, q, -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::string v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  };
  EXPECT_EQ(one("PRAGMA application_id"), "1447383883");
  EXPECT_EQ(one("PRAGMA user_version"), "3");
  // WAL mode is recorded in the database file itself, so a fresh connection that never asked for
  // it still reports it.
  EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
  sqlite3_close(db);
}

// An SQL blob literal of the checksum of the stream given in hex.
std::string checksum_sql(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  // Reads two digits per byte: "0000000100000001" becomes the eight bytes 0, 0, 0, 1, 0, 0, 0, 1.
  // The bound i + 1 < size leaves out a lone last digit and keeps an empty string from entering
  // the loop.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  std::string out = "x'";
  // Room for two hex digits and the terminating null. The %02x below keeps a leading zero, so 10
  // is written as 0a; a single digit would shift the rest of the literal.
  char buf[3];
  const std::vector<std::uint8_t> sum = vesk::tool::signature_checksum(bytes.data(), bytes.size()).value();
  for (const std::uint8_t b : sum) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out + "'";
}

// One way to spoil a library. make is given a path where nothing exists yet and must build the
// whole situation there; reason is a part of the error text that open or load must then give.
struct BadDb {
  const char* name;
  std::function<void(const std::string& path)> make;  // spoils the library at path
  const char* reason;
};

// A library filled with a few references, for the cases to spoil.
void good_library(const std::string& path) {
  // Static, so the six signatures are computed on the first call and reused, since many cases
  // build this library afresh. The initialiser fills them from seeds 1 to 6, 20 seconds each.
  static const std::vector<vesk::peaks::Signature> sigs = [] {
    std::vector<vesk::peaks::Signature> v;
    for (std::uint64_t i = 1; i <= 6; ++i) v.push_back(sig_of(i, 20));
    return v;
  }();
  LibraryDb db = open_db(path, true);
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    // Entries become r1.wav to r6.wav with hashes h1 to h6, stored in that order into a new file,
    // so entry n has id n. The expected texts below, such as "entry 6 (r6.wav)", rely on this.
    const std::string n = std::to_string(i + 1);
    ASSERT_TRUE(db.add(meta("r" + n + ".wav", "h" + n), sigs[i]).ok());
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
         // One above the version this code writes, with the tables left intact, so the number
         // alone must be enough to refuse the file.
         sql(p, "PRAGMA user_version = 4;");
       },
       "made by a newer vesk (schema version 4, this one reads 3)"},
      {"a missing column",
       [](const std::string& p) {
         good_library(p);
         // SQLite refuses to drop a column that an index uses, so the index goes first. Both are
         // then absent, yet the expected reason names the table: its definition is judged before a
         // lost index is reported.
         sql(p, "DROP INDEX reference_listing; ALTER TABLE reference DROP COLUMN added_at;");
       },
       "damaged library (table reference is not as schema version 3 defines it)"},
      {"a version 2 library without its indexes",
       [](const std::string& p) {
         good_library(p);
         sql(p, "DROP INDEX reference_group;");
       },
       "damaged library (no index reference_group)"},
      {"a version 3 library without its listing",
       [](const std::string& p) {
         good_library(p);
         sql(p, "DROP INDEX reference_listing;");
       },
       "damaged library (no index reference_listing)"},
      {"a listing over other columns",
       [](const std::string& p) {
         good_library(p);
         // The index keeps its expected name, so a check for the name alone would pass; its
         // definition has to be compared too.
         sql(p, "DROP INDEX reference_listing; CREATE INDEX reference_listing ON reference (id, signature);");
       },
       "damaged library (index reference_listing is not as schema version 3 defines it)"},
      // Hostile files: objects that would run code of the file's choosing
      // on a read or a write are refused before anything is read.
      {"a view in place of the table, over an endless query",
       [](const std::string& p) {
         // The file carries the right application id and a known version, so only the kind of
         // object gives it away. The recursive query has no end condition, so a single read of all
         // its rows would never finish.
         sql(p,
             "CREATE VIEW reference AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
             "SELECT x AS id FROM n; PRAGMA application_id = 1447383883; PRAGMA user_version = 2;");
       },
       "not a vesk reference library (unexpected view reference)"},
      {"a trigger that deletes on insert",
       [](const std::string& p) {
         good_library(p);
         // Left in place, this would empty the table on the next add, so the library must be
         // refused even though its table and rows are intact.
         sql(p, "CREATE TRIGGER wipe AFTER INSERT ON reference BEGIN DELETE FROM reference; END;");
       },
       "not a vesk reference library (unexpected trigger wipe)"},
      {"an extra table",
       [](const std::string& p) {
         good_library(p);
         sql(p, "CREATE TABLE notes (x);");
       },
       "not a vesk reference library (unexpected table notes)"},
      {"an extra index over an expression",
       [](const std::string& p) {
         good_library(p);
         // An index over an expression makes SQLite evaluate that expression whenever a row is
         // written, so an index the schema does not define is refused like any other extra object.
         sql(p, "CREATE INDEX slow ON reference (length(signature) * 2);");
       },
       "not a vesk reference library (unexpected index slow)"},
      {"a table with our name and a generated column",
       [](const std::string& p) {
         // x is a generated column: reading it would make SQLite build a value of a billion bytes.
         // The file claims version 2, which is why the expected text speaks of that version and
         // not of 3.
         sql(p,
             "CREATE TABLE reference (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, x AS (zeroblob(1e9))); "
             "PRAGMA application_id = 1447383883; PRAGMA user_version = 2;");
       },
       "damaged library (table reference is not as schema version 2 defines it)"},
      {"a stored signature with one byte changed",
       [](const std::string& p) {
         // The CASE turns a last byte of 00 into 01 and any other into 00, so the stream changes
         // whatever it held. Joining with || yields text in SQLite, hence the cast back to a blob;
         // without it the blob check would fail first.
         good_library(p);
         // The last byte is the band of the last peak: the stream still
         // parses, only the checksum tells.
         sql(p,
             "UPDATE reference SET signature = CAST(substr(signature, 1, length(signature) - 1) || "
             "CASE WHEN substr(signature, -1) = x'00' THEN x'01' ELSE x'00' END AS BLOB) WHERE id = 6;");
       },
       "entry 6 (r6.wav): stored signature fails its checksum"},
      {"a checksum that is missing",
       [](const std::string& p) {
         good_library(p);
         sql(p, "UPDATE reference SET checksum = NULL WHERE id = 1;");
       },
       "entry 1 (r1.wav): stored signature fails its checksum"},
      {"a duration that is not a number",
       [](const std::string& p) {
         good_library(p);
         // SQLite keeps text that does not look like a number even in a REAL column, so the
         // declared type does not stop this value and the reader has to check what it gets.
         sql(p, "UPDATE reference SET seconds = 'long' WHERE id = 2;");
       },
       "entry 2 (r2.wav): bad value in column seconds"},
      {"a group that is not a number",
       [](const std::string& p) {
         good_library(p);
         sql(p, "UPDATE reference SET group_id = 'x' WHERE id = 4;");
       },
       "entry 4 (r4.wav): bad value in column group_id"},
      {"a stored stream that does not parse",
       [](const std::string& p) {
         good_library(p);
         // The checksum is recomputed for the new bytes so that it matches them. With the old one
         // the entry would fail at the checksum and the parser would never be reached.
         sql(p, "UPDATE reference SET signature = x'0000000100000001', checksum = " + checksum_sql("0000000100000001") +
                    " WHERE id = 3;");
       },
       "entry 3 (r3.wav): stored signature does not parse"},
      {"a signature that is not a blob",
       [](const std::string& p) {
         good_library(p);
         // The stored checksum no longer fits either, but the expected reason is the value's type,
         // so the type is looked at before the checksum.
         sql(p, "UPDATE reference SET signature = 'text' WHERE id = 5;");
       },
       "entry 5 (r5.wav): signature is not a blob"},
      {"frames that disagree with the stream",
       [](const std::string& p) {
         good_library(p);
         // The stream and its checksum stay as they were; only the column beside them is off by
         // one. This shows that load compares the columns with what it parsed.
         sql(p, "UPDATE reference SET frames = frames + 1 WHERE id = 2;");
       },
       "entry 2 (r2.wav): stored signature disagrees with its frames and peaks columns"},
      {"a channel count out of range",
       [](const std::string& p) {
         good_library(p);
         // 70000 is an ordinary integer to SQLite but does not fit in 16 bits, where it would wrap
         // to 4464 and look plausible. The range has to be checked before any narrowing.
         sql(p, "UPDATE reference SET channels = 70000 WHERE id = 4;");
       },
       "entry 4 (r4.wav): bad value in column channels"},
      {"a truncated file",
       [](const std::string& p) {
         good_library(p);
         // good_library has closed its handle by now, and closing the last connection moves the
         // write-ahead log into the main file, so these bytes are the whole library.
         std::vector<std::uint8_t> b = tooltest::read_bytes(p);
         ASSERT_GT(b.size(), 8192u);
         // Over 8192 bytes were there, so more than 4096 remain and the SQLite header at the start
         // survives. The file still looks like a database, but pages it refers to are gone.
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
    // The missing and directory cases leave no regular file to read, so their byte comparison at
    // the end is skipped.
    const bool file = std::filesystem::is_regular_file(path);
    const std::vector<std::uint8_t> before = file ? tooltest::read_bytes(path) : std::vector<std::uint8_t>{};
    // Both modes run on the same path, one after the other, and the bytes are compared after both.
    // Write is expected to fail on a missing file too, so only Access::Create may make one.
    for (const Access access : {Access::ReadOnly, Access::Write}) {
      std::string failure;
      vesk::Result<LibraryDb> db = LibraryDb::open(path, access);
      if (!db.ok()) {
        failure = db.error().text;
      } else {
        // Some damage sits in a row and does not show until the entries are read, so a successful
        // open is allowed here as long as load then fails.
        const auto loaded = db.value().load();
        ASSERT_FALSE(loaded.ok());
        failure = loaded.error().text;
      }
      // rfind with start position 0 can only match at the very beginning, so this asks whether the
      // text starts with the path.
      EXPECT_EQ(failure.rfind(path + ": ", 0), 0u) << failure;
      EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    }
    // Refused means untouched.
    if (file) {
      EXPECT_EQ(tooltest::read_bytes(path), before);
    }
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
  // Seeds run from 40 to 45 in file order, so file i holds the sound of seed 40 + i. The query
  // loop further down depends on this.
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
  // The two indexes get different constructor arguments, 3 here and 2 for the fresh one, so equal
  // rows also show that this number has no effect on the ranking.
  vesk::tool::ShardedIndex stored(3);
  LibraryDb db = open_db(db_path, false);
  auto loaded = db.load().value();
  // Entries load in the order they were added, which is the order of paths. A row's ref is a
  // position in the index, so both indexes must be filled in the same order to be comparable.
  for (const auto& [ref, sig] : loaded) stored.add(sig);
  vesk::tool::ShardedIndex fresh(2);
  for (const std::string& p : paths) fresh.add(vesk::tool::fingerprint_file(p).value().signature);

  for (std::uint64_t s = 40; s < 47; ++s) {  // every source, and one in none of them
    const std::vector<std::int32_t> whole = tooltest::voices(s, 15 * 44100);
    // Five seconds cut from inside the source: samples 40000 up to 260500 of 661500. The cut is
    // taken from the synthesised sound, not from the decoded file.
    const std::vector<std::int32_t> q(whole.begin() + 40000, whole.begin() + 40000 + 5 * 44100);
    const vesk::peaks::Signature query = vesk::peaks::signature(q, 1).value();
    const std::vector<vesk::tool::Row> rows = stored.match(query);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows, fresh.match(query));
    if (s < 46) {
      // Seed 43, for example, must rank ref 3 first, which is d.ogg. Seed 46 is in no file, so for
      // it only the agreement of the two indexes is checked.
      EXPECT_EQ(rows[0].ref, s - 40);
    }
  }
}

TEST(LibraryDb, ContentHashIsSha256OfTheBytes) {
  const std::string abc = "abc";
  // The expected text is the well-known SHA-256 test value for the three bytes "abc", in
  // lower-case hex.
  EXPECT_EQ(vesk::tool::content_hash_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A library as version 1 of the schema made it, in the rollback journal
// mode a user may have switched it to, with the entries' signatures.
void version1_library(const std::string& path, const std::vector<vesk::peaks::Signature>& sigs) {
  // Written in plain SQL because the library itself creates files of its current schema. This
  // table has no group, file size or checksum columns, so those must be supplied by the reader or
  // by the upgrade.
  sql(path,
      "CREATE TABLE reference ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, path TEXT NOT NULL,"
      " seconds REAL NOT NULL, format TEXT NOT NULL, source_rate INTEGER NOT NULL, channels INTEGER NOT NULL,"
      " hash TEXT NOT NULL UNIQUE, frames INTEGER NOT NULL, peaks INTEGER NOT NULL, signature BLOB NOT NULL,"
      " added_at TEXT NOT NULL ); PRAGMA application_id = 1447383883; PRAGMA user_version = 1;");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Parameter 1 serves three columns: the name, the path after '/old/' and the hash. The hash
  // column is UNIQUE, so distinct names are what keep the inserts from clashing.
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO reference (name, path, seconds, format, source_rate, channels, hash, "
                               "frames, peaks, signature, added_at) VALUES (?1, '/old/' || ?1, 5.0, 'WAV', 44100, 1, "
                               "?1, ?2, ?3, ?4, '2025-01-01T00:00:00Z')",
                               -1, &st, nullptr),
            SQLITE_OK);
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    const std::string name = "old" + std::to_string(i + 1) + ".wav";
    const vesk::Buffer stream = vesk::reference::signature_stream(sigs[i]);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bound bytes, so the binding does not
    // depend on name and stream, which are destroyed at the end of each round.
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, sigs[i].frames);
    sqlite3_bind_int64(st, 3, static_cast<std::int64_t>(sigs[i].peaks.size()));
    sqlite3_bind_blob(st, 4, stream.data(), static_cast<int>(stream.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    // A statement that has been stepped must be reset before new values can be bound; without this
    // the binds of the second entry would be refused.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Opens read-only, so asking for the mode cannot change the file whose bytes the test compares.
// Any failure before the row gives an empty string, which matches neither "delete" nor "wal".
std::string journal_mode(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  std::string mode = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return mode;
}

// A read-only open reads an older library as it stands and leaves every
// byte as it was, journal mode included; a writing open upgrades it in one
// go, checksums and all, keeping every entry and its id.
TEST(LibraryDb, OlderLibraryReadAsItIsAndUpgradedByAWriter) {
  ScratchDir dir;
  const std::string path = dir.file("old.vesk");
  const std::vector<vesk::peaks::Signature> sigs = {sig_of(11, 4), sig_of(12, 5), sig_of(13, 3)};
  version1_library(path, sigs);
  sql(path, "DELETE FROM reference WHERE id = 2;");  // a gap in the ids
  ASSERT_EQ(journal_mode(path), "delete");
  const std::vector<std::uint8_t> before = tooltest::read_bytes(path);
  {
    LibraryDb db = LibraryDb::open(path, Access::ReadOnly).value();
    EXPECT_EQ(db.schema_version(), 1);
    const auto loaded = db.load().value();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].first.id, 3);
    // Version 1 stores no group, so an entry counts as the leader of a group of its own, with its
    // own id as the group. The file size it never recorded reads as -1.
    EXPECT_EQ(loaded[1].first.group, 3);
    EXPECT_EQ(loaded[1].first.file_size, -1);
    EXPECT_EQ(loaded[1].second.peaks, sigs[2].peaks);
    EXPECT_EQ(db.group_members(3).value().size(), 1u);
    // A write through a read-only handle fails and changes nothing.
    EXPECT_FALSE(db.add(meta("new.flac", "nn"), sig_of(14, 3)).ok());
  }
  // Compared after the scope has closed the handle, so anything written on closing would show as
  // well, including a trace of the refused add.
  EXPECT_EQ(tooltest::read_bytes(path), before);
  EXPECT_EQ(journal_mode(path), "delete");

  {
    LibraryDb db = LibraryDb::open(path, Access::Write).value();
    EXPECT_EQ(db.schema_version(), 3);
    // Id 3 was the highest handed out, so the new entry gets 4: the upgrade neither renumbers the
    // entries nor fills the gap at 2.
    EXPECT_EQ(db.add(meta("new.flac", "nn"), sig_of(14, 3)).value(), 4);
  }
  EXPECT_EQ(journal_mode(path), "wal");
  LibraryDb db = LibraryDb::open(path, Access::ReadOnly).value();
  EXPECT_EQ(db.schema_version(), 3);
  const auto loaded = db.load().value();  // every entry passes its new checksum
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].first.name, "old1.wav");
  EXPECT_EQ(loaded[0].second.peaks, sigs[0].peaks);
  EXPECT_EQ(loaded[1].first.id, 3);
  EXPECT_EQ(loaded[2].first.id, 4);
}

// A version 2 library (the same table, without the listing index) is listed
// from its table as it stands, and a writer adds the index in place.
TEST(LibraryDb, Version2LibraryListedAsItIsAndGivenItsListingByAWriter) {
  ScratchDir dir;
  const std::string path = dir.file("v2.vesk");
  good_library(path);
  // The list as the current schema gives it, taken before the file is set back, is the yardstick
  // for both the version 2 reading and the upgraded library.
  const std::vector<Reference> want = open_db(path, false).list().value();
  sql(path, "DROP INDEX reference_listing; PRAGMA user_version = 2;");
  {
    LibraryDb db = LibraryDb::open(path, Access::ReadOnly).value();
    EXPECT_EQ(db.schema_version(), 2);
    const auto listed = db.list().value();
    ASSERT_EQ(listed.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(listed[i].id, want[i].id);
      EXPECT_EQ(listed[i].name, want[i].name);
      EXPECT_EQ(listed[i].added_at, want[i].added_at);
    }
    EXPECT_EQ(db.find({want[2].id}).value().at(0).hash, want[2].hash);
  }
  LibraryDb db = LibraryDb::open(path, Access::Write).value();
  EXPECT_EQ(db.schema_version(), 3);
  const auto listed = db.list().value();
  ASSERT_EQ(listed.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(listed[i].id, want[i].id);
    EXPECT_EQ(listed[i].path, want[i].path);
    EXPECT_EQ(listed[i].group, want[i].group);
  }
  // Results follow the order of the request, not of the ids, and an unknown id is passed over:
  // asking for 5, 999 and 1 gives r5.wav and then r1.wav.
  const auto found = db.find({want[4].id, 999, want[0].id}).value();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, want[4].name);
  EXPECT_EQ(found[1].name, want[0].name);
  EXPECT_EQ(db.load().value().size(), want.size());
}

// store(): content stored before (by this writer or another) is reported
// with its entry, a new file at a stored path replaces that entry, and
// groups keep a first member when it goes.
TEST(LibraryDb, StoreReplacesByPathAndKeepsGroupsLed) {
  ScratchDir dir;
  const std::string path = dir.file("lib.vesk");
  LibraryDb db = open_db(path, true);
  EXPECT_TRUE(db.created());
  Reference a = meta("a.flac", "h1");
  const auto first = db.store(a, sig_of(1, 3)).value();
  EXPECT_FALSE(first.already);
  // Another writer stores the same content meanwhile.
  LibraryDb other = open_db(path, false);
  EXPECT_FALSE(other.created());
  Reference copy = meta("copy.flac", "h1");
  const auto again = other.store(copy, sig_of(1, 3)).value();
  EXPECT_TRUE(again.already);
  EXPECT_EQ(again.id, first.id);

  Reference b = meta("b.ogg", "h2");
  // A group is named by the id of its first member, so giving b and c the id of a.flac's entry
  // puts all three in one group.
  b.group = first.id;
  const std::int64_t id_b = db.store(b, sig_of(1, 3)).value().id;
  Reference c = meta("c.wav", "h3");
  c.group = first.id;
  const std::int64_t id_c = db.store(c, sig_of(1, 3)).value().id;
  ASSERT_EQ(db.group_members(first.id).value().size(), 3u);

  // a.flac changes: its entry goes, the new one joins what is left of its
  // group, now led by b.
  Reference a2 = meta("a.flac", "h4");
  // This names the very entry that the store is about to replace, since meta gives a2 the same
  // path as a. The group must therefore be renamed to id_b for the new entry and for c alike, or
  // they would point at an id that is gone.
  a2.group = first.id;
  a2.artist = "Artist";
  const auto replaced = db.store(a2, sig_of(5, 3)).value();
  ASSERT_EQ(replaced.replaced.size(), 1u);
  EXPECT_EQ(replaced.replaced[0].id, first.id);
  const std::vector<Reference> all = db.list().value();
  ASSERT_EQ(all.size(), 3u);
  for (const Reference& r : all) EXPECT_EQ(r.group, id_b) << r.name;
  // The replacement is a new entry with a new, higher id, not an edit of the old one, so it comes
  // last in the list.
  EXPECT_EQ(all[2].artist, "Artist");
  EXPECT_EQ(db.group_members(id_b).value().size(), 3u);

  // Removing the leader hands the group on; a lone member leads itself.
  ASSERT_EQ(db.remove_ids({id_b}).value().size(), 1u);
  // With b removed, c is the first member left, so the group of c and the new a.flac now goes by
  // c's id. Ids that do not exist, like 999 below, are ignored.
  EXPECT_EQ(db.group_members(id_c).value().size(), 2u);
  ASSERT_EQ(db.remove_ids({id_c, 999}).value().size(), 1u);
  const std::vector<Reference> last = db.list().value();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].group, last[0].id);

  EXPECT_TRUE(db.touch(last[0].id, 1234, 5678).value());
  EXPECT_EQ(db.list().value()[0].file_size, 1234);
  EXPECT_EQ(db.list().value()[0].mtime_ns, 5678);
  EXPECT_TRUE(db.set_groups({{last[0].id, last[0].id}}).value());
}

// Creators racing on a missing file: every one opens the same whole
// library, exactly one made it, and no temporary file is left.
TEST(LibraryDb, ConcurrentCreatorsFindOneLibrary) {
  // Which thread wins differs from run to run, so the race is repeated, each time in an empty
  // folder.
  for (int round = 0; round < 5; ++round) {
    ScratchDir dir;
    const std::string path = dir.file("new.vesk");
    // One slot per thread, never resized while they run, so the threads write without a lock.
    // Afterwards -1 means the thread did not report, 0 opened, 1 created and 2 failed.
    std::vector<int> made(4, -1);
    std::vector<std::thread> creators;
    for (std::size_t t = 0; t < made.size(); ++t) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      // The other variables are taken by reference and stay alive until the joins below.
      creators.emplace_back([&, t] {
        vesk::Result<LibraryDb> db = LibraryDb::open(path, Access::Create);
        made[t] = db.ok() ? (db.value().created() ? 1 : 0) : 2;
      });
    }
    for (std::thread& t : creators) t.join();
    EXPECT_EQ(std::count(made.begin(), made.end(), 1), 1);
    EXPECT_EQ(std::count(made.begin(), made.end(), 0), 3);
    EXPECT_TRUE(open_db(path, false).list().value().empty());
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().filename() == "new.vesk";
    EXPECT_EQ(files, 1u);
    // Counts entries of any name, so a leftover temporary, log or shared-memory file would make
    // this more than one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// A library in a folder its reader cannot write, its file read-only too:
// read-only commands read it, and leave no file behind.
TEST(LibraryDb, ReadOnlyOpenInAnUnwritableFolder) {
  ScratchDir dir;
  const std::string folder = dir.file("ro");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/lib.vesk";
  good_library(path);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), 0444);
  ::chmod(folder.c_str(), 0555);
  // The child gives up its rights, while the test process keeps its own and can restore the folder
  // afterwards. Group goes before user, because after setuid the process may no longer change its
  // group.
  const pid_t child = ::fork();
  // The child leaves through _exit on every path, so it runs no destructors or exit handlers of
  // the copied test process; ScratchDir's cleanup stays with the parent.
  if (child == 0) {
    // As root, permissions bind only another user.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // Each way out has its own status: 3 rights not dropped, 4 folder still writable, 1 open
    // failed, 2 load failed or did not give six entries, 0 success. Status 4 keeps the test from
    // passing where the permissions have no effect.
    if (::access(folder.c_str(), W_OK) == 0) ::_exit(4);
    vesk::Result<LibraryDb> db = LibraryDb::open(path, Access::ReadOnly);
    if (!db.ok()) {
      std::fprintf(stderr, "%s\n", db.error().text.c_str());
      ::_exit(1);
    }
    const auto loaded = db.value().load();
    ::_exit(loaded.ok() && loaded.value().size() == 6 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(folder.c_str(), 0755);
  // A child ended by a signal has no exit status, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Opening a WAL database normally creates files beside it; a single entry shows that the
  // read-only open left none.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

// The connection's guards against what a hostile file could make a
// statement do: an endless query ends within its budget, a huge value is
// refused, views are off.
TEST(SqliteGuard, EndsRunawayStatements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_TRUE(vesk::tool::harden(db));
  // The budget is attached to the connection, so it is shared by the statements run there, and it
  // has to outlive their use.
  vesk::tool::StepBudget budget(2'000'000);
  budget.attach(db);
  const struct {
    const char* sql;
    int code;
  } cases[] = {
      {"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n", SQLITE_INTERRUPT},
      {"SELECT length(zeroblob(1 << 30))", SQLITE_TOOBIG},
      {"SELECT length(randomblob(100000000))", SQLITE_TOOBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Gives each case a full budget; otherwise the endless query would leave nothing for those
    // after it and they could end with SQLITE_INTERRUPT.
    budget.reset(2'000'000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, c.sql, -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), c.code);
    sqlite3_finalize(st);
  }
  budget.reset(2'000'000);
  // Creating the view is still allowed; it is the select from it that must fail, and already when
  // it is prepared.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x); CREATE VIEW v AS SELECT x FROM t;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_NE(sqlite3_prepare_v2(db, "SELECT * FROM v", -1, &st, nullptr), SQLITE_OK);
  // A failed prepare leaves st null, and finalizing null does nothing.
  sqlite3_finalize(st);
  // Within its budget, a statement runs to its end.
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000) "
                               "SELECT count(*) FROM n",
                               -1, &st, nullptr),
            SQLITE_OK);
  // The recursion starts at 1 and adds rows while x < 1000, so it ends with x = 1000 and the count
  // is 1000.
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1000);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Another file of the same recording is found whatever its format and rate;
// another recording, or a cut of the same one, is not.
TEST(SameRecording, HoldsAlongTheWholeLength) {
  ScratchDir dir;
  const std::vector<std::int32_t> take = tooltest::voices(21, 30 * 44100);
  // Converts the 44100 Hz samples to the file's rate, writes them and fingerprints the file read
  // back, so each signature has been through the real encoder and decoder.
  auto file_sig = [&](const char* name, int format, int rate, const std::vector<std::int32_t>& mono) {
    const std::string p = dir.file(name);
    tooltest::write_audio(p, format, rate, 1, tooltest::at_rate(mono, rate));
    return vesk::tool::fingerprint_file(p).value().signature;
  };
  const auto wav = file_sig("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, take);
  const auto flac48 = file_sig("a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, take);
  const auto ogg = file_sig("a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, take);
  const auto other = file_sig("b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, tooltest::voices(22, 30 * 44100));
  const std::vector<std::int32_t> half(take.begin(), take.begin() + 15 * 44100);
  const auto cut = file_sig("c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, half);
  // The same length, but the second half is another recording's.
  std::vector<std::int32_t> spliced = half;
  // The same seed and length as in b.wav, so the samples from 661500 onward are exactly that
  // recording's second half. The first 15 seconds of d.wav match a.wav, so agreement at the start
  // alone must not be enough.
  const std::vector<std::int32_t> b = tooltest::voices(22, 30 * 44100);
  spliced.insert(spliced.end(), b.begin() + 15 * 44100, b.end());
  const auto mixed = file_sig("d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, spliced);

  EXPECT_TRUE(vesk::tool::same_recording(wav, flac48));
  EXPECT_TRUE(vesk::tool::same_recording(flac48, wav));
  EXPECT_TRUE(vesk::tool::same_recording(wav, ogg));
  EXPECT_FALSE(vesk::tool::same_recording(wav, other));
  EXPECT_FALSE(vesk::tool::same_recording(wav, cut));
  // Both orders are tried, so the shorter signature is refused whether it comes first or second.
  EXPECT_FALSE(vesk::tool::same_recording(cut, wav));
  EXPECT_FALSE(vesk::tool::same_recording(wav, mixed));
  EXPECT_FALSE(vesk::tool::same_recording(wav, vesk::peaks::Signature{}));
}

// The walk follows links to folders once, and names what it passes over.
TEST(FolderWalk, FollowsLinksOnceAndNamesWhatItSkips) {
  ScratchDir dir;
  namespace fs = std::filesystem;
  const fs::path top = dir.path() / "music";
  fs::create_directories(top / "a");
  fs::create_directories(dir.path() / "elsewhere");
  tooltest::write_bytes((top / "a" / "1.wav").string(), {1, 2, 3});
  tooltest::write_bytes((top / "0.wav").string(), {1});
  tooltest::write_bytes((dir.path() / "elsewhere" / "2.wav").string(), {1, 2});
  fs::create_directory_symlink(dir.path() / "elsewhere", top / "linked");
  // The target is relative to the folder holding the link, so this points from music/a back to
  // music. Following it without remembering visited folders would never end.
  fs::create_directory_symlink("..", top / "a" / "up");
  fs::create_symlink("nowhere.wav", top / "broken.wav");
  ::mkfifo((top / "pipe").c_str(), 0644);

  // Mixes a folder with "-" and a path where no file was made; both of the latter are passed
  // through as files and not reported as skipped.
  const vesk::tool::Walk w = vesk::tool::walk_paths({top.string(), "-", dir.file("named.wav")});
  std::vector<std::string> files;
  for (const auto& f : w.files) files.push_back(f.path);
  // Files come in name order within the folder, then the other arguments in the order given. A
  // file reached through a link keeps the link's path, linked/2.wav, and not the folder it really
  // lies in.
  const std::vector<std::string> want = {(top / "0.wav").string(), (top / "a" / "1.wav").string(),
                                         (top / "linked" / "2.wav").string(), "-", dir.file("named.wav")};
  EXPECT_EQ(files, want);
  EXPECT_EQ(w.files[1].size, 3);
  EXPECT_GT(w.files[1].mtime_ns, 0);
  // The flag tells arguments given by the caller from files found inside a folder. A size of -1
  // below marks a named file that could not be measured because it does not exist.
  EXPECT_FALSE(w.files[1].named);
  EXPECT_TRUE(w.files[3].named);
  EXPECT_EQ(w.files[4].size, -1);
  std::map<std::string, std::string> skipped;
  for (const auto& s : w.skipped) skipped[fs::path(s.path).filename().string()] = s.reason;
  // The size is checked before the lookups because operator[] on a map inserts a missing key,
  // which would hide a wrong count. Keying by file name makes the order of the skipped entries
  // irrelevant.
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped["broken.wav"], "a broken link");
  EXPECT_NE(skipped["up"].find("already walked"), std::string::npos);
  EXPECT_EQ(skipped["pipe"], "not a regular file");
}

}  // namespace
