// SPDX-License-Identifier: MIT
#include "identify_query.hpp"

#include <algorithm>
#include <utility>

namespace vesk::tool {

Decision judge_rows(const peaks::Signature& query, const std::vector<Row>& rows, const QueryReferences& refs,
                    double threshold, std::uint32_t tries) {
  std::vector<Candidate> top;
  for (std::size_t i = 0; i < rows.size() && i < kDecisionRows; ++i) {
    const std::uint64_t r = rows[i].ref;
    top.push_back({r, refs.group_of ? refs.group_of(r) : static_cast<std::int64_t>(r), rows[i].offset, rows[i].score,
                   rows[i].votes});
  }
  DecisionOptions opts;
  opts.threshold = threshold;
  opts.tries = std::max(1u, tries);
  return decide(query, top, refs.signature_of, refs.whole, opts);
}

namespace {

// After no plain match: a sequential test, so a query from outside the
// library gets a second chance only here.
bool search_factors(const peaks::Signature& query, const MonoSignal& mono, const QueryReferences& refs,
                    const QueryOptions& o, QueryAnswer& a) {
  // Candidates that widen may be found for a transformed query even when
  // the plain one has none.
  if (query.peaks.empty() || (refs.index->size() == 0 && !refs.widen)) return false;
  auto signal = mono();
  if (!signal) return false;
  const MatchAll match_all = [&](const peaks::Signature& s) { return refs.index->match(s); };
  auto found = search(signal.value(), query, a.rows, match_all, refs.signature_of, o.range, refs.widen);
  if (!found) return false;
  a.tries = found.value().tries;
  Decision accepted;
  const FactorFound* f = first_accepted(found.value(), [&](const FactorFound& v, std::uint32_t) {
    Decision d = judge_rows(v.query, v.rows, refs, o.threshold, found.value().tries);
    const bool ok = d.match;
    if (ok) accepted = std::move(d);
    return ok;
  });
  if (f == nullptr) return false;
  a.decision = std::move(accepted);
  a.kind = f->kind;
  a.factor = f->factor;
  return true;
}

// After a plain match: its reference alone at the tempo factors; a clearly
// better row the rule accepts replaces the answer.
void check_tempo(const peaks::Signature& query, const QueryReferences& refs, const QueryOptions& o, QueryAnswer& a) {
  auto found = search_tempo(query, a.rows.front().ref, refs.signature_of, o.range);
  const bool same_ref = !a.decision.ranked.empty() && a.decision.ranked.front().row.ref == a.rows.front().ref;
  const std::vector<Alignment> none;
  if (!found || found.value().found.empty() ||
      !improves(found.value().found.front(), a.rows, same_ref ? a.decision.alignments : none))
    return;
  const FactorFound& f = found.value().found.front();
  // The rule sees the plain rows below the answer, as for the plain match.
  std::vector<Row> merged = f.rows;
  for (std::size_t i = 1; i < a.rows.size(); ++i) merged.push_back(a.rows[i]);
  Decision d = judge_rows(f.query, merged, refs, o.threshold, found.value().tries);
  if (!d.match) return;
  a.decision = std::move(d);
  a.kind = f.kind;
  a.factor = f.factor;
  a.tries = found.value().tries;
}

}  // namespace

QueryAnswer identify_query(const peaks::Signature& query, const MonoSignal& mono, const QueryReferences& refs,
                           const QueryOptions& options) {
  QueryAnswer a;
  a.rows = refs.index->match(query);
  a.decision = judge_rows(query, a.rows, refs, options.threshold);
  if (!options.search) return a;
  if (!a.decision.match)
    search_factors(query, mono, refs, options, a);
  else
    check_tempo(query, refs, options, a);
  return a;
}

}  // namespace vesk::tool
