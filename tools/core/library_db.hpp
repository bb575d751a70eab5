// SPDX-License-Identifier: MIT
// The reference library: one SQLite file holding the signature stream of
// every reference with where it came from. WAL journal, one transaction per
// change, prepared statements with bound values only. The file carries its
// own application id and schema version, both checked on open, so a foreign
// or newer database is refused instead of misread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peaks/peaks.hpp"
#include "result.hpp"

struct sqlite3;

namespace vesk::tool {

inline constexpr std::int32_t kLibraryApplicationId = 1447383883;  // "VESK"
inline constexpr std::int32_t kLibrarySchemaVersion = 1;

struct Reference {
  std::int64_t id = 0;  // global reference number; never reused
  std::string name;     // file name without folders
  std::string path;     // absolute path when added
  std::string format;
  std::uint32_t source_rate = 0;
  std::uint16_t channels = 0;
  double seconds = 0.0;
  std::string hash;  // hex content hash of the file's bytes
  std::uint32_t frames = 0;
  std::uint32_t peaks = 0;
  std::string added_at;  // UTC, ISO 8601; set by add
};

class LibraryDb {
 public:
  // Opens the database at `path`; with `create`, a missing file becomes a new
  // empty library. Failures name the file.
  static Result<LibraryDb> open(const std::string& path, bool create);

  LibraryDb(LibraryDb&& other) noexcept;
  LibraryDb& operator=(LibraryDb&& other) noexcept;
  LibraryDb(const LibraryDb&) = delete;
  LibraryDb& operator=(const LibraryDb&) = delete;
  ~LibraryDb();

  const std::string& path() const { return path_; }

  Result<bool> contains_hash(const std::string& hash);
  // Stores one reference in one transaction and returns its id. meta.id,
  // meta.frames, meta.peaks and meta.added_at are ignored: they come from the
  // database and the signature.
  Result<std::int64_t> add(const Reference& meta, const peaks::Signature& sig);
  // Removes, in one transaction, the entry with that id (a decimal number) or
  // every entry with that name, and returns what was removed (maybe nothing).
  Result<std::vector<Reference>> remove(const std::string& id_or_name);
  Result<std::vector<Reference>> list();  // ordered by id
  // Every reference with its signature read back, ordered by id. A stored
  // stream that does not parse is an error naming the file and the entry.
  Result<std::vector<std::pair<Reference, peaks::Signature>>> load();

  // For the candidate index: one reference with its signature (nothing when
  // no entry has that id), the ids stored, ascending, and a text that
  // changes whenever a reference is added or the newest one removed (the
  // last id given out and the newest entry's id and hash), read in constant
  // time.
  Result<std::optional<std::pair<Reference, peaks::Signature>>> load_one(std::int64_t id);
  Result<std::vector<std::int64_t>> ids();
  Result<std::string> change_mark();

 private:
  LibraryDb(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  sqlite3* db_ = nullptr;
  std::string path_;
};

// Hex SHA-256 of a file's bytes, as stored in Reference::hash.
Result<std::string> content_hash(const std::string& path);
std::string content_hash_bytes(const std::uint8_t* data, std::size_t len);

}  // namespace vesk::tool
