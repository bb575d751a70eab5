// SPDX-License-Identifier: MIT
// What `vesk library list|stats` say about a library, as JSON and as the
// figures behind it, shared by the command and the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "library_db.hpp"

namespace vesk::cli {

// One reference as `library list --json` gives it.
nlohmann::json reference_json(const tool::Reference& r);

// `s` in lower case (ASCII), the form a search text is compared in.
std::string folded(std::string s);

// Whether the reference's name, path, artist, title or album holds
// `needle` (already folded), in any case.
bool reference_matches(const tool::Reference& r, const std::string& needle);

struct LibrarySummary {
  std::size_t references = 0, recordings = 0;
  double seconds = 0.0;
  std::uint64_t peaks = 0;
  std::map<std::string, std::size_t> formats;  // references by format
  std::uintmax_t file_bytes = 0;               // the file and its journal
};

LibrarySummary summarize(const std::string& path, const std::vector<tool::Reference>& refs);

// `library stats --json`.
nlohmann::json summary_json(const std::string& path, const LibrarySummary& s);

}  // namespace vesk::cli
