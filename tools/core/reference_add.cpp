// SPDX-License-Identifier: MIT
#include "reference_add.hpp"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "same_recording.hpp"
#include "tags.hpp"

namespace vesk::tool {

// Builds a library entry from a file's path, audio info and tags, and finds which stored recording
// group a new signature belongs to. The group lookup fills an in-memory index from the database on
// its first call; after that, new references reach the index only through remember(), so the
// caller has to pass it each one it stores. A position in the index and the same position in ids_
// name one reference.
std::string stored_path(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

Reference describe_file(const std::string& path, const std::string& stored_path, const AudioInfo& info,
                        std::int64_t file_size, std::int64_t mtime_ns) {
  Reference meta;
  meta.name = std::filesystem::path(path).filename().string();
  meta.path = stored_path;
  meta.format = info.format;
  meta.source_rate = info.source_rate;
  meta.channels = info.channels;
  meta.seconds = info.seconds;
  meta.file_size = file_size;
  meta.mtime_ns = mtime_ns;
  const Tags tags = read_tags(path);
  meta.artist = tags.artist;
  meta.title = tags.title;
  meta.album = tags.album;
  return meta;
}

Result<std::int64_t> Recordings::group_of(const peaks::Signature& sig) {
  if (!loaded_) {
    Result<std::vector<std::pair<Reference, peaks::Signature>>> all = db_.load();
    if (!all) return all.error();
    // Set before the loop, because remember() drops whatever it is given while this is false.
    loaded_ = true;
    for (auto& [ref, s] : all.value()) remember(ref.id, std::move(s));
  }
  if (index_.size() == 0) return std::int64_t{0};
  const std::vector<Row> rows = index_.match(sig);
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
    // An offset of 2 or -2 still goes on to the comparison; 3 is skipped.
    if (std::llabs(rows[i].offset) > 2) continue;
    const std::int64_t id = ids_[rows[i].ref];
    auto other = db_.load_one(id);
    if (!other) return other.error();
    if (!other.value()) continue;  // removed meanwhile
    const peaks::Signature& o = other.value()->second;
    // Must hold in both directions, so a one-way resemblance does not join the group.
    if (same_recording(sig, o) && same_recording(o, sig)) return other.value()->first.group;
  }
  return std::int64_t{0};
}

void Recordings::remember(std::int64_t id, peaks::Signature sig) {
  if (!loaded_) return;  // read with the rest when first needed
  ids_.push_back(id);
  index_.add(std::move(sig));
}

}  // namespace vesk::tool
