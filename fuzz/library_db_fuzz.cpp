// SPDX-License-Identifier: MIT
// The reference library's reader on hostile databases. Byte 0 picks how the
// rest is used:
// - even: the rest is the whole database file. Opening may refuse it; if it
//   opens, listing and loading must hold together.
// - odd: the rest is rows (a name length byte and name, a two-byte stream
//   length and stream bytes, a byte saying whether the frames and peaks
//   columns agree with the stream) written straight into a valid library with
//   SQLite, past the tool's own checks (with the checksum it would write). Loading must then give exactly the
//   rows whose streams parse and agree, or name the first entry that does not.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library_db.hpp"
#include "reference/signature_parse.hpp"
#include "require.hpp"

using fuzz::require;

namespace {

struct Row {
  std::string name;
  std::vector<std::uint8_t> stream;
  bool agree;
};

std::vector<Row> take_rows(const std::uint8_t* p, const std::uint8_t* end) {
  std::vector<Row> rows;
  while (end - p >= 4 && rows.size() < 16) {
    Row r;
    const std::size_t want = *p++;
    const std::size_t name_len = std::min(want, static_cast<std::size_t>(end - p));
    r.name.assign(reinterpret_cast<const char*>(p), name_len);
    p += name_len;
    if (end - p < 3) break;
    const std::size_t len =
        std::min<std::size_t>(std::size_t{p[0]} | std::size_t{p[1]} << 8, static_cast<std::size_t>(end - p - 3));
    r.agree = (p[2] & 1) != 0;
    p += 3;
    r.stream.assign(p, p + len);
    p += len;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void insert(const std::string& path, const std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  require(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "reopen for rows");
  sqlite3_stmt* st = nullptr;
  require(sqlite3_prepare_v2(db,
                             "INSERT INTO reference (name, path, seconds, format, source_rate, channels, hash, "
                             "frames, peaks, signature, added_at, checksum) VALUES (?1, '/x', 1.0, 'WAV PCM 16-bit', "
                             "44100, 1, ?2, ?3, ?4, ?5, '2026-01-01T00:00:00Z', ?6)",
                             -1, &st, nullptr) == SQLITE_OK,
          "prepare insert");
  require(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const std::string hash = std::to_string(i);
    // Agreeing columns hold the stream's own header values.
    const std::uint32_t frames = r.agree ? be32(r.stream, 0) : be32(r.stream, 0) + 1;
    const std::uint32_t peaks = be32(r.stream, 4);
    sqlite3_bind_text(st, 1, r.name.data(), static_cast<int>(r.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, frames);
    sqlite3_bind_int64(st, 4, peaks);
    // An empty vector's data() may be null, which SQLite would store as NULL.
    if (r.stream.empty()) {
      sqlite3_bind_zeroblob(st, 5, 0);
    } else {
      sqlite3_bind_blob(st, 5, r.stream.data(), static_cast<int>(r.stream.size()), SQLITE_TRANSIENT);
    }
    // The checksum the library writes, so that only the stream's own faults
    // remain to be found.
    const std::vector<std::uint8_t> sum = vesk::tool::signature_checksum(r.stream.data(), r.stream.size()).value();
    sqlite3_bind_blob(st, 6, sum.data(), static_cast<int>(sum.size()), SQLITE_TRANSIENT);
    require(sqlite3_step(st) == SQLITE_DONE, "insert a row");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  require(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  sqlite3_close(db);
}

void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // In memory-backed /dev/shm where there is one: SQLite syncs every commit.
  static const std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string path = dir + "/vesk_library_db_fuzz_" + std::to_string(::getpid()) + ".sqlite";
  remove_db(path);

  if ((data[0] & 1) == 0) {
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    // Read-only, as list and identify open it, then for writing.
    for (const vesk::tool::Access access : {vesk::tool::Access::ReadOnly, vesk::tool::Access::Write}) {
      auto db = vesk::tool::LibraryDb::open(path, access);
      if (db.ok()) {
        const auto listed = db.value().list();
        const auto loaded = db.value().load();
        if (listed.ok() && loaded.ok()) {
          require(listed.value().size() == loaded.value().size(), "list and load see the same entries");
          for (std::size_t i = 0; i < listed.value().size(); ++i) {
            require(listed.value()[i].id == loaded.value()[i].first.id, "in the same order");
          }
        }
      } else {
        require(db.error().text.rfind(path, 0) == 0, "a refusal names the file");
      }
      if (access == vesk::tool::Access::ReadOnly) {
        std::ifstream f(path, std::ios::binary);
        const std::vector<char> now((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        require(now.size() == size - 1 && std::equal(now.begin(), now.end(), reinterpret_cast<const char*>(data + 1)),
                "a read-only open leaves the file as it was");
      }
    }
    remove_db(path);
    return 0;
  }

  const std::vector<Row> rows = take_rows(data + 1, data + size);
  { require(vesk::tool::LibraryDb::open(path, true).ok(), "a new library"); }
  insert(path, rows);
  auto db = vesk::tool::LibraryDb::open(path, false);
  require(db.ok(), "the library opens");
  const auto loaded = db.value().load();

  std::size_t good = 0;
  for (; good < rows.size(); ++good) {
    const auto sig = vesk::reference::parse_signature_stream(rows[good].stream.data(), rows[good].stream.size());
    if (!sig.ok() || !rows[good].agree) break;
  }
  if (good == rows.size()) {
    require(loaded.ok(), "every stream parses and agrees, so loading succeeds");
    require(loaded.value().size() == rows.size(), "one entry per row");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto want = vesk::reference::parse_signature_stream(rows[i].stream.data(), rows[i].stream.size());
      const auto& [ref, sig] = loaded.value()[i];
      require(ref.name == rows[i].name && ref.id == static_cast<std::int64_t>(i + 1), "rows in order, ids from 1");
      require(sig.frames == want.value().frames && sig.peaks == want.value().peaks, "the stored signature");
    }
  } else {
    require(!loaded.ok(), "a stream that does not parse or agree fails the load");
    const std::string entry = "entry " + std::to_string(good + 1) + " (" + rows[good].name + ")";
    require(loaded.error().text.find(entry) != std::string::npos, "the failure names the first bad entry");
  }
  remove_db(path);
  return 0;
}
