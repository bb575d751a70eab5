// SPDX-License-Identifier: MIT
// Adding one file to a library as `vesk library add` does: fingerprinted
// with its hash and tags, joined to the group of a stored recording it
// repeats, and stored with the candidate index kept in step. Shared by the
// command, the service and the Python binding.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "folder_walk.hpp"
#include "library_db.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"
#include "sharded_index.hpp"
#include "two_stage.hpp"

namespace vesk::tool {

struct Item {
  tool::WalkedFile file;
  std::string abs;  // the path as stored
};

// What a worker made of one file.
struct Outcome {
  enum Kind { Unchanged, Fingerprinted, AlreadyStored, NotAudio, Failed } kind = Failed;
  std::string reason;    // Failed
  tool::Reference meta;  // Fingerprinted: everything but the database's fields
  peaks::Signature signature;
};

// The path as stored: absolute and normal.
std::string stored_path(const std::string& path);

// Hashes and fingerprints one file; content found in `by_hash` is
// AlreadyStored without being decoded.
Outcome process(const Item& item, const std::map<std::string, tool::Reference>& by_hash);

// Finds the recording a new reference repeats among the library's
// candidates for it (from the candidate index, never the whole library)
// and the references this run added, matched exactly.
class Recordings {
 public:
  explicit Recordings(tool::LibraryDb& db) : db_(db) {}

  // The group of a stored recording that `sig` holds too, or 0; `writer`
  // is the library's, whose index names the candidates.
  Result<std::int64_t> group_of(const peaks::Signature& sig, tool::IndexedWriter& writer);
  void remember(std::int64_t id, std::int64_t group, peaks::Signature sig);

 private:
  struct Recent {
    std::int64_t id, group;
    peaks::Signature sig;
  };
  tool::LibraryDb& db_;
  std::vector<Recent> recent_;  // added by this run
};

// A fingerprinted file as filed: what the store did, and (unless the
// content was stored already) the reference as stored.
struct Filed {
  tool::LibraryDb::Stored stored;
  tool::Reference ref;
};

// Stores a Fingerprinted outcome through `writer`, in the group of the
// recording it repeats when `groups`; its signature is handed to
// `recordings`.
Result<Filed> file_reference(Recordings& recordings, tool::IndexedWriter& writer, Outcome& out, bool groups);

}  // namespace vesk::tool
