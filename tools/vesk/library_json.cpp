// SPDX-License-Identifier: MIT
#include "library_json.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "cli_util.hpp"

namespace vesk::cli {

using nlohmann::json;
using tool::Reference;

// Turns library references into JSON objects and totals, and matches them against a search text. A
// reference's name, path and tags go through json_name, while its other fields are set directly.
// The stats side takes two steps: summarize gathers the figures, then summary_json writes them
// out.
json reference_json(const Reference& r) {
  json j{{"id", r.id}};
  json_name(j, "name", r.name);
  json_name(j, "path", r.path);
  j.update({{"seconds", r.seconds},
            {"format", r.format},
            {"source_rate", r.source_rate},
            {"channels", r.channels},
            {"hash", r.hash},
            {"windows", r.frames},
            {"frames", r.frames},  // deprecated: the same windows, under an older name
            {"peaks", r.peaks},
            {"added_at", r.added_at}});
  json_name(j, "artist", r.artist);
  json_name(j, "title", r.title);
  json_name(j, "album", r.album);
  j["group"] = r.group;
  return j;
}

std::string folded(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool reference_matches(const Reference& r, const std::string& needle) {
  for (const std::string* field : {&r.name, &r.path, &r.artist, &r.title, &r.album}) {
    // Only the field is folded here, so a needle with capitals would find nothing. An empty needle
    // matches every reference.
    if (folded(*field).find(needle) != std::string::npos) return true;
  }
  return false;
}

LibrarySummary summarize(const std::string& path, const std::vector<Reference>& refs) {
  LibrarySummary s;
  s.references = refs.size();
  for (const Reference& r : refs) {
    s.seconds += r.seconds;
    s.peaks += r.peaks;
    // One reference per group carries the group's own id: ids 3, 5, 7 in groups 3, 3, 7 give two
    // recordings.
    if (r.group == r.id) ++s.recordings;
    ++s.formats[r.format];
  }
  std::error_code ec;
  s.file_bytes = std::filesystem::file_size(path, ec);
  // On failure file_size returns the largest uintmax_t, which must not reach the sum below.
  if (ec) s.file_bytes = 0;
  const std::uintmax_t wal = std::filesystem::file_size(path + "-wal", ec);
  if (!ec) s.file_bytes += wal;
  return s;
}

json summary_json(const std::string& path, const LibrarySummary& s) {
  json doc;
  json_name(doc, "database", path);
  doc.update({{"references", s.references},
              {"recordings", s.recordings},
              {"seconds", s.seconds},
              {"peaks", s.peaks},
              {"formats", s.formats},
              {"file_bytes", s.file_bytes}});
  return doc;
}

}  // namespace vesk::cli
