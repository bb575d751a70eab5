// SPDX-License-Identifier: MIT
#include "query_answer.hpp"

#include <vector>

#include "factor_search.hpp"

namespace vesk::binding {

// Runs one query through identification and listing, then flattens the outcome into Python tuples.
// answer_over makes no Python objects, so it can run without the GIL; reply_tuple builds lists and
// needs it. A QueryReply carries everything from the first to the second.
QueryReply answer_over(const peaks::Signature& query, const Clip* clip, const tool::ReferenceSet& set,
                       const tool::QueryReferences& refs, std::size_t references, std::size_t top, double threshold,
                       bool search) {
  QueryReply r;
  r.references = references;
  // Passed on as a function, so the samples are copied and mixed down only if it is called.
  // Without a clip it returns a failure.
  const tool::MonoSignal mono = [&]() -> Result<std::vector<double>> {
    if (clip == nullptr) return Failure{"no audio"};
    return tool::mono_of(std::vector<std::int32_t>(clip->data(), clip->data() + clip->count()), clip->channels());
  };
  // A query without frames skips identification, leaving answer and listed at their defaults.
  if (query.frames > 0) {
    tool::QueryOptions opts;
    opts.threshold = threshold;
    opts.search = search;
    r.answer = tool::identify_query(query, mono, refs, opts);
    r.listed = tool::list_answer(set, r.answer.decision, top);
  }
  // row.ref is a position in set.meta, not a library id. The entries are copied, so the reply does
  // not depend on the set.
  for (const auto& row : r.answer.rows) r.ranked.push_back(set.meta[row.ref]);
  return r;
}

py::tuple reply_tuple(const QueryReply& r) {
  const tool::QueryAnswer& a = r.answer;
  py::list cands, ranking, also, alignments;
  for (const auto& t : r.listed.top)
    cands.append(py::make_tuple(t.ref.id, t.ref.name, t.ref.path, t.ref.group, t.row.offset, t.row.score, t.row.votes,
                                t.confidence));
  // One index serves both vectors because answer_over pushed one ranked entry per row.
  for (std::size_t i = 0; i < a.rows.size(); ++i)
    ranking.append(
        py::make_tuple(r.ranked[i].id, r.ranked[i].name, a.rows[i].offset, a.rows[i].score, a.rows[i].votes));
  for (const auto& n : r.listed.also) also.append(n);
  for (const auto& g : r.listed.alignments)
    alignments.append(py::make_tuple(g.offset, g.score, g.exact, g.spread, g.confidence));
  return py::make_tuple(a.decision.match, r.references, cands, also, alignments,
                        py::make_tuple(tool::kind_name(a.kind), a.factor, a.tries), ranking);
}

}  // namespace vesk::binding
