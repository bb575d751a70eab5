// SPDX-License-Identifier: MIT
// The JSON of identify's answers: one document for `vesk identify --json`
// and the service's POST /identify alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "identify_answer.hpp"

namespace vesk::cli {

// Where in the reference the query starts. A query that begins before the
// reference (silence or other audio first: offset > 0) is placed at its
// start, and lead_seconds says how far into the query the reference begins.
double start_seconds(std::int64_t offset);
double lead_seconds(std::int64_t offset);

nlohmann::json answer_json(const Answer& a);

// The whole document: the library's size, the threshold, how many queries
// matched, and each answer.
nlohmann::json identify_json(std::size_t references, double threshold, const std::vector<Answer>& answers);

}  // namespace vesk::cli
