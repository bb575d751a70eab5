// SPDX-License-Identifier: MIT
// What the commands share: expanding paths, reporting unreadable input,
// loading a reference set, reading a query, formatting times and names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <string_view>

#include "audio_file.hpp"
#include "confidence.hpp"
#include "library_db.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"
#include "sharded_index.hpp"
#include "timeline.hpp"

namespace vesk::cli {

// The one duration format of every command: "m:ss.mmm" under an hour,
// "h:mm:ss.mmm" from an hour on, a leading '-' before zero; "--:--.---"
// for a value that is not finite or past 10^15 s.
std::string format_time(double seconds);

// A name (a path, a file or reference name) for text output: control
// characters, newlines, bytes that are not UTF-8, line separators and
// direction overrides become escapes (\n, \t, \xNN, \uXXXX) and a
// backslash is doubled, so a name can neither forge a line nor reach the
// terminal as an escape sequence.
std::string text_name(std::string_view raw);

// Sets obj[key] to a name for JSON: the name itself when it is UTF-8, else
// with each byte that is not replaced by U+FFFD, and then the exact bytes in
// hex in obj[key + "_bytes"].
void json_name(nlohmann::json& obj, const std::string& key, std::string_view raw);

// The JSON text of a document; never fails on a string that is not UTF-8
// (such bytes become U+FFFD).
std::string json_text(const nlohmann::json& doc, int indent = 2);

// Seconds into the reference at which a query starts, for a match offset:
// a query cut k windows after the reference's start wins at offset -k.
double offset_seconds(std::int64_t offset);

// Seconds of `frames` analysis-window hops.
double window_seconds(std::int64_t windows);

// The time at which a timeline segment ending before window `end` ends: the
// recording's end for its last window, else the start of window `end`.
double segment_end_seconds(std::uint32_t end, std::uint32_t frames, double duration);

struct InputPath {
  std::string path;
  bool walked = false;  // found inside a folder rather than named
};

// Unreadable inputs, each reported on stderr as it happens, and a summary.
class Problems {
 public:
  explicit Problems(std::string command) : command_(std::move(command)) {}
  void report(const std::string& path, const std::string& reason);
  // Files found by walking a folder that are not audio: counted, not errors.
  void ignore(const std::string& path) { ignored_.push_back(path); }
  bool any() const { return !skipped_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& skipped() const { return skipped_; }
  const std::vector<std::string>& ignored() const { return ignored_; }
  // One line on stderr naming what was skipped, if anything was.
  void summary() const;

 private:
  std::string command_;
  std::vector<std::pair<std::string, std::string>> skipped_;
  std::vector<std::string> ignored_;
};

// Named paths as given; a folder becomes its regular files, walked
// recursively in path order. A folder that cannot be walked is reported.
std::vector<InputPath> expand_paths(const std::vector<std::string>& paths, Problems& problems);

// The name to show for each reference: its file name, or its path where
// several share the name.
std::vector<std::string> shown_names(const std::vector<tool::Reference>& refs);

// True for the reason read_audio gives to a file that is not audio at all.
bool is_not_audio(const std::string& reason);

// Calls fn(i) for i in [0, n) on up to `threads` threads (0 = one per core).
void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& fn);

// The references a command matches against.
struct ReferenceSet {
  std::vector<tool::Reference> meta;         // by global reference number
  std::vector<peaks::Signature> signatures;  // kept only when asked for
  tool::ShardedIndex index{0};
};

// The --library and --ref options of a matching command (one of the two is
// needed: check with require_references in the callback).
void add_reference_options(CLI::App& cmd, std::string& library, std::vector<std::string>& refs);
void require_references(const std::string& library, const std::vector<std::string>& refs);

// Loads --library DB (read-only), or fingerprints --ref paths (files and
// folders), or with neither loads the default library.
// Returns the exit code of the failure (database error) or kExitOk; input
// files that cannot be read are reported to `problems` and skipped.
int load_references(const std::string& library, const std::vector<std::string>& refs, bool keep_signatures,
                    Problems& problems, ReferenceSet& out);

// The whole of standard input, for a command that must read it twice (a
// query is best read as a stream by read_query).
Result<std::vector<std::uint8_t>> read_stdin();

// Reads and fingerprints a query as it is decoded, in bounded memory; "-"
// reads standard input as a stream. With a raw layout the input is headerless
// PCM of that layout. A warning about the input (shorter than its header
// says) goes to stderr.
Result<tool::Fingerprint> read_query(const std::string& path);
Result<tool::Fingerprint> read_query(const std::string& path, const std::optional<tool::RawLayout>& raw);

// The --raw LAYOUT option ("s16le:2:44100"), checked when parsed.
void add_raw_option(CLI::App& cmd, std::string& raw);

// Decodes a named input ("-": standard input, as a stream) into a sink.
Result<tool::AudioInfo> decode_input(const std::string& path, const std::optional<tool::RawLayout>& raw,
                                     tool::AudioSink& sink);

// The decision on a query's ranking (confidence.hpp): its top rows, judged
// with the references' signatures (kept in `set`) and the library's size.
tool::Decision decide(const ReferenceSet& set, const peaks::Signature& query, const std::vector<tool::Row>& rows,
                      const tool::DecisionOptions& options = {},
                      const std::optional<tool::LibraryStats>& whole = std::nullopt);

// The timeline of a recording's signature (timeline.hpp); needs the
// references' signatures in `set`.
std::vector<tool::Segment> build_timeline(const ReferenceSet& set, const peaks::Signature& recording,
                                          const tool::DecisionOptions& options = {});

}  // namespace vesk::cli
