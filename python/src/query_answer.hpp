// SPDX-License-Identifier: MIT
// One query answered over a set of references as `vesk identify` answers
// it (identify_query, then list_answer), and the answer as Python gets it.
// A Library answers over its index's candidates or over every reference; a
// sharded library over the candidates its shards chose.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "binding_common.hpp"
#include "identify_query.hpp"
#include "library_db.hpp"
#include "reference_set.hpp"

namespace vesk::binding {

struct QueryReply {
  tool::QueryAnswer answer;
  tool::ListedAnswer listed;
  std::vector<tool::Reference> ranked;  // the references of answer.rows, alike
  std::size_t references = 0;           // in the library
};

// Without the GIL. `clip` is the query's audio (null: a signature alone,
// which the search cannot transform but by tempo). `refs` is the set as
// identify_query takes it (query_references, or widened_references of
// candidates).
QueryReply answer_over(const peaks::Signature& query, const Clip* clip, const tool::ReferenceSet& set,
                       const tool::QueryReferences& refs, std::size_t references, std::size_t top, double threshold,
                       bool search);

// (match, references, candidates, also, alignments, (kind, factor,
// tries), ranking): candidates (id, name, path, group, offset, score,
// votes, confidence) best first, the first at its chosen alignment;
// ranking (id, name, offset, score, votes) as the set's index ranks it.
py::tuple reply_tuple(const QueryReply& r);

}  // namespace vesk::binding
