// SPDX-License-Identifier: MIT
// What adding a reference needs besides the store's own write: the entry's
// description from its audio (format, rate, channels, length, tags) and the
// recording group it joins, shared by `vesk library add` and the bindings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_file.hpp"
#include "library_db.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"
#include "sharded_index.hpp"

namespace vesk::tool {

// The path stored for a file: absolute and normalised (as given when it
// cannot be made absolute).
std::string stored_path(const std::string& path);

// An entry for a fingerprinted file, all but the database's fields and the
// hash: name (the file name), `stored_path`, the audio's format, size and
// time of the file (-1 when unknown), tags read from `path`.
Reference describe_file(const std::string& path, const std::string& stored_path, const AudioInfo& info,
                        std::int64_t file_size, std::int64_t mtime_ns);

// The stored references as an index, loaded when the first new reference
// needs it, to find the recording a new reference repeats.
class Recordings {
 public:
  explicit Recordings(LibraryDb& db) : db_(db) {}

  // The group of a stored recording that `sig` holds too, or 0.
  Result<std::int64_t> group_of(const peaks::Signature& sig);
  // A reference just stored, so that the next ones can join its group.
  void remember(std::int64_t id, peaks::Signature sig);

 private:
  LibraryDb& db_;
  bool loaded_ = false;
  ShardedIndex index_{0};
  std::vector<std::int64_t> ids_;  // by index position
};

}  // namespace vesk::tool
