// SPDX-License-Identifier: MIT
// The reference library: one SQLite file holding the signature stream of
// every reference with where it came from. WAL journal for a library that is
// written, one transaction per change, prepared statements with bound values
// only. The file carries its own application id and schema version, both
// checked on open, and exactly the tables and indexes of that version, so a
// foreign, newer or tampered database is refused instead of misread. Every
// stored signature carries a checksum checked when it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peaks/peaks.hpp"
#include "result.hpp"

struct sqlite3;

namespace vesk::tool {

class StepBudget;

inline constexpr std::int32_t kLibraryApplicationId = 1447383883;  // "VESK"
// 1: the first; 2: file size and time, tags, recording groups, checksums;
// 3: an index of every column but the signature, read without the blobs.
inline constexpr std::int32_t kLibrarySchemaVersion = 3;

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
  // The file as it was when stored, to notice a change without reading it;
  // -1 when unknown (a reference stored by schema version 1).
  std::int64_t file_size = -1;
  std::int64_t mtime_ns = -1;
  std::string artist, title, album;  // from the file's tags; empty when none
  // The references holding the same recording share a group: the id of its
  // first member, equal to `id` for a reference on its own.
  std::int64_t group = 0;
};

enum class Access {
  ReadOnly,  // never writes, locks for writing or converts the file
  Write,     // an existing library, upgraded to this schema version if older
  Create,    // as Write; a missing file becomes a new empty library
};

class LibraryDb {
 public:
  // Opens the library at `path`. Failures name the file.
  static Result<LibraryDb> open(const std::string& path, Access access);
  static Result<LibraryDb> open(const std::string& path, bool create) {
    return open(path, create ? Access::Create : Access::Write);
  }

  LibraryDb(LibraryDb&& other) noexcept;
  LibraryDb& operator=(LibraryDb&& other) noexcept;
  LibraryDb(const LibraryDb&) = delete;
  LibraryDb& operator=(const LibraryDb&) = delete;
  ~LibraryDb();

  const std::string& path() const { return path_; }
  bool created() const { return created_; }        // this open made the file
  int schema_version() const { return version_; }  // as the file holds it

  Result<bool> contains_hash(const std::string& hash);

  // What store() did: the entry's id, whether that content was stored
  // already (by anyone, up to the moment of writing: id is then the stored
  // entry's), and the entries of the same path it replaced.
  struct Stored {
    std::int64_t id = 0;
    bool already = false;
    std::vector<Reference> replaced;
  };
  // Stores one reference in one transaction. An entry of the same path with
  // other content is replaced. meta.id, frames, peaks and added_at come from
  // the database and the signature; meta.group names an existing group to
  // join (0: a group of its own).
  Result<Stored> store(const Reference& meta, const peaks::Signature& sig);
  // store(), failing when the content is already stored.
  Result<std::int64_t> add(const Reference& meta, const peaks::Signature& sig);
  // Records the size and time of the file behind an entry, found unchanged
  // by its content.
  Result<bool> touch(std::int64_t id, std::int64_t file_size, std::int64_t mtime_ns);
  // Removes, in one transaction, the entries with those ids and returns what
  // was removed; a group that loses its first member is led by the next.
  Result<std::vector<Reference>> remove_ids(const std::vector<std::int64_t>& ids);
  // Removes the entry with that id (a decimal number) or every entry with
  // that name, and returns what was removed (maybe nothing).
  Result<std::vector<Reference>> remove(const std::string& id_or_name);
  Result<std::vector<Reference>> list();  // ordered by id
  // The members of a group, ordered by id.
  Result<std::vector<Reference>> group_members(std::int64_t group);
  // Sets, in one transaction, the group of each (id, group) pair.
  Result<bool> set_groups(const std::vector<std::pair<std::int64_t, std::int64_t>>& groups);
  // Every reference with its signature read back, ordered by id. A stored
  // stream that does not parse or fails its checksum is an error naming the
  // file and the entry.
  Result<std::vector<std::pair<Reference, peaks::Signature>>> load();
  // One reference with its signature, checked as load() checks it
  // (nothing when no entry has that id).
  Result<std::optional<std::pair<Reference, peaks::Signature>>> load_one(std::int64_t id);

  // The references of those ids that the library holds, without their
  // signatures, in the order of `ids` (one statement for all).
  Result<std::vector<Reference>> find(const std::vector<std::int64_t>& ids);

  // How many references the library holds and their windows together.
  Result<std::pair<std::uint64_t, std::uint64_t>> totals();

  // For the candidate index: the ids stored, ascending, and a text that
  // changes whenever a reference is added or the newest one removed (the
  // last id given out and the newest entry's id and hash), read in constant
  // time.
  Result<std::vector<std::int64_t>> ids();
  Result<std::string> change_mark();

 private:
  LibraryDb(sqlite3* db, std::string path);
  Result<bool> upgrade();
  Result<std::vector<Reference>> select(const std::string& where, std::int64_t key);
  Result<std::vector<std::pair<Reference, peaks::Signature>>> load_where(const std::string& where, std::int64_t key);
  void budget_for_reading();
  Failure failure(const std::string& what) const;

  sqlite3* db_ = nullptr;
  std::string path_;
  std::unique_ptr<StepBudget> budget_;
  int version_ = kLibrarySchemaVersion;
  bool created_ = false;
};

// Hex SHA-256 of a file's bytes, as stored in Reference::hash.
Result<std::string> content_hash(const std::string& path);
Result<std::string> content_hash_bytes(const std::uint8_t* data, std::size_t len);

// The checksum stored beside a signature stream: its SHA-256.
Result<std::vector<std::uint8_t>> signature_checksum(const std::uint8_t* stream, std::size_t len);

// The library used when none is named: $VESK_LIBRARY, else
// $XDG_DATA_HOME/vesk/library.db, else ~/.local/share/vesk/library.db; empty
// when none of these can be formed.
std::string default_library_path();

}  // namespace vesk::tool
