// SPDX-License-Identifier: MIT
// One query input answered against a reference set or a library's candidate
// index: read, fingerprinted, answered by the core's identify_query and
// ranked as `vesk identify` shows it; shared by the command and the service,
// so both give the same answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_file.hpp"
#include "cli_util.hpp"
#include "confidence.hpp"
#include "factor_search.hpp"
#include "reference_set.hpp"
#include "result.hpp"
#include "two_stage.hpp"

namespace vesk::cli {

struct IdentifyOptions {
  std::size_t top = 3;
  double threshold = tool::kMatchThreshold;
  std::size_t rescore = 16;
  bool no_search = false;
  tool::SearchOptions search;
};

// A listed candidate (reference_set.hpp).
using IdentifyCandidate = tool::AnswerRow;

struct Answer {
  std::string query;
  std::string status;  // "match", "no match", "too short", "unreadable"
  std::string reason;
  tool::AudioInfo info{};
  std::uint32_t windows = 0, peaks = 0;
  std::vector<IdentifyCandidate> top;       // best confidence first, one per recording
  std::vector<tool::Alignment> alignments;  // of the first candidate, the chosen one first
  std::vector<std::string> also;            // the answer's other copies of one recording
  // The change of tempo, speed or pitch the answer was found at; 1 (kind
  // none) for the query as it is.
  tool::FactorKind factor_kind = tool::FactorKind::None;
  double factor = 1.0;
  std::uint32_t factor_tries = 0;  // transformed queries the search matched
};

// Where a query's audio comes from: a named input (a file, "-" for standard
// input, headerless PCM with `raw`) or a whole input already in memory.
struct QueryInput {
  std::string name;                                  // Answer::query
  std::string path;                                  // when `bytes` is null
  const std::vector<std::uint8_t>* bytes = nullptr;  // borrowed for the call
  std::optional<tool::RawLayout> raw;
};

// The library through its candidate index, or nothing (with a note on
// stderr naming `command`) when the index cannot stand for it.
std::optional<tool::IndexedLibrary> open_indexed(const std::string& library, const char* command = "identify");

// Answers one query against `set`, or against `indexed`'s candidates when
// given. An unreadable query is an answer ("unreadable", with the reason);
// the failure is a library error.
Result<Answer> answer_query(const IdentifyOptions& o, const ReferenceSet& set, tool::IndexedLibrary* indexed,
                            const QueryInput& q);

}  // namespace vesk::cli
