// SPDX-License-Identifier: MIT
#include "library_add.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "audio_file.hpp"
#include "same_recording.hpp"
#include "tags.hpp"

namespace vesk::tool {

namespace fs = std::filesystem;

namespace {

// A name that promises audio: a file found in a folder under such a name is
// reported when it is not audio, any other one is passed over quietly.
bool audio_name(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const char* const kAudio[] = {".wav", ".wave", ".flac", ".ogg",  ".oga", ".opus", ".mp3",
                                       ".mp2", ".aif",  ".aiff", ".aifc", ".au",  ".snd",  ".caf",
                                       ".w64", ".rf64", ".m4a",  ".aac",  ".wma", ".webm"};
  return std::find(std::begin(kAudio), std::end(kAudio), ext) != std::end(kAudio);
}

// A file found in a folder whose name and content both say it is not audio
// is passed over, not reported: an empty one (an idle journal beside a
// library, a placeholder) as much as one of text.
Outcome::Kind failed_or_not_audio(const tool::WalkedFile& file, const std::string& why) {
  const bool not_audio = why.rfind("not an audio file", 0) == 0 || why == "empty file";
  return not_audio && !file.named && !audio_name(file.path) ? Outcome::NotAudio : Outcome::Failed;
}

}  // namespace

std::string stored_path(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

Outcome process(const Item& item, const std::map<std::string, Reference>& by_hash) {
  Outcome out;
  // Hashed and then decoded block by block: neither holds the file in memory
  // or maps it (a mapped file that shrinks would end the process).
  Result<std::string> hash = tool::content_hash(item.file.path);
  if (!hash) {
    out.kind = failed_or_not_audio(item.file, hash.error().text);
    out.reason = hash.error().text;
    return out;
  }
  out.meta.hash = hash.value();
  if (by_hash.count(hash.value()) != 0) {
    out.kind = Outcome::AlreadyStored;
    return out;
  }
  Result<tool::Fingerprint> fp = tool::fingerprint_file(item.file.path);
  if (!fp) {
    out.kind = failed_or_not_audio(item.file, fp.error().text);
    out.reason = fp.error().text;
    return out;
  }
  out.kind = Outcome::Fingerprinted;
  out.meta.name = fs::path(item.file.path).filename().string();
  out.meta.path = item.abs;
  out.meta.format = fp.value().info.format;
  out.meta.source_rate = fp.value().info.source_rate;
  out.meta.channels = fp.value().info.channels;
  out.meta.seconds = fp.value().info.seconds;
  out.meta.file_size = item.file.size;
  out.meta.mtime_ns = item.file.mtime_ns;
  const tool::Tags tags = tool::read_tags(item.file.path);
  out.meta.artist = tags.artist;
  out.meta.title = tags.title;
  out.meta.album = tags.album;
  out.signature = std::move(fp.value().signature);
  return out;
}

Result<std::int64_t> Recordings::group_of(const peaks::Signature& sig, tool::IndexedWriter& writer) {
  constexpr std::size_t kCandidates = 16;
  Result<std::vector<std::int64_t>> ids = writer.candidate_ids(sig, kCandidates);
  if (!ids) return ids.error();
  std::vector<std::pair<std::int64_t, std::int64_t>> refs;  // (id, group)
  std::vector<peaks::Signature> sigs;
  for (const Recent& r : recent_) {
    refs.emplace_back(r.id, r.group);
    sigs.push_back(r.sig);
  }
  for (const std::int64_t id : ids.value()) {
    if (std::any_of(recent_.begin(), recent_.end(), [&](const Recent& r) { return r.id == id; })) continue;
    auto other = db_.load_one(id);
    if (!other) return other.error();
    if (!other.value()) continue;  // removed meanwhile
    refs.emplace_back(id, other.value()->first.group);
    sigs.push_back(std::move(other.value()->second));
  }
  if (refs.empty()) return std::int64_t{0};
  // Ranked as one index of them all ranks them: by id within a score.
  std::vector<std::size_t> order(refs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return refs[x].first < refs[y].first; });
  tool::ShardedIndex index(1);
  for (const std::size_t i : order) index.add(sigs[i]);
  const std::vector<tool::Row> rows = index.match(sig);
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
    if (std::llabs(rows[i].offset) > 2) continue;
    const std::size_t at = order[rows[i].ref];
    if (tool::same_recording(sig, sigs[at]) && tool::same_recording(sigs[at], sig)) return refs[at].second;
  }
  return std::int64_t{0};
}

void Recordings::remember(std::int64_t id, std::int64_t group, peaks::Signature sig) {
  recent_.push_back({id, group, std::move(sig)});
}

Result<Filed> file_reference(Recordings& recordings, tool::IndexedWriter& writer, Outcome& out, bool groups) {
  if (groups) {
    Result<std::int64_t> group = recordings.group_of(out.signature, writer);
    if (!group) return group.error();
    out.meta.group = group.value();
  }
  Result<tool::LibraryDb::Stored> stored = writer.store(out.meta, out.signature);
  if (!stored) return stored.error();
  Filed f{std::move(stored).value(), out.meta};
  if (f.stored.already) return f;
  f.ref.id = f.stored.id;
  f.ref.group = out.meta.group > 0 ? out.meta.group : f.ref.id;
  f.ref.frames = out.signature.frames;
  f.ref.peaks = static_cast<std::uint32_t>(out.signature.peaks.size());
  recordings.remember(f.ref.id, f.ref.group, std::move(out.signature));
  return f;
}

}  // namespace vesk::tool
