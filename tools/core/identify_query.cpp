// SPDX-License-Identifier: MIT
#include "identify_query.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace vesk::tool {

namespace {

// The decision on `rows`; `counted`, when given, holds each reference's
// votes against `query` (by reference number), taken instead of counted.
Decision judge(const peaks::Signature& query, const std::vector<Row>& rows, const QueryReferences& refs,
               double threshold, std::uint32_t tries, std::vector<OffsetVotes>* counted) {
  std::vector<Candidate> top;
  for (std::size_t i = 0; i < rows.size() && i < kDecisionRows; ++i) {
    const std::uint64_t r = rows[i].ref;
    top.push_back({r, refs.group_of ? refs.group_of(r) : static_cast<std::int64_t>(r), rows[i].offset, rows[i].score,
                   rows[i].votes});
  }
  DecisionOptions opts;
  opts.threshold = threshold;
  opts.tries = std::max(1u, tries);
  if (counted == nullptr) return decide(query, top, refs.signature_of, refs.whole, opts);
  // Each row's reference is asked for once: its votes can be handed over.
  const std::function<OffsetVotes(std::uint64_t)> votes_of = [counted](std::uint64_t r) {
    return std::move((*counted)[r]);
  };
  return decide(query, top, refs.signature_of, votes_of, refs.whole, opts);
}

// The rows the library's match gives, read off each reference's votes.
std::vector<Row> rows_of_votes(const std::vector<OffsetVotes>& votes) {
  std::vector<Row> rows;
  for (std::size_t r = 0; r < votes.size(); ++r)
    if (const std::optional<VotedRow> v = voted_row(votes[r])) rows.push_back({r, v->offset, v->score, v->votes});
  rank_rows(rows);
  return rows;
}

}  // namespace

Decision judge_rows(const peaks::Signature& query, const std::vector<Row>& rows, const QueryReferences& refs,
                    double threshold, std::uint32_t tries) {
  return judge(query, rows, refs, threshold, tries, nullptr);
}

namespace {

// After no plain match: a sequential test, so a query from outside the
// library gets a second chance only here.
bool search_factors(const peaks::Signature& query, const MonoSignal& mono, const QueryReferences& refs,
                    const QueryOptions& o, QueryAnswer& a) {
  // Candidates that widen may be found for a transformed query even when
  // the plain one has none.
  if (query.peaks.empty() || (refs.count() == 0 && !refs.widen)) return false;
  auto signal = mono();
  if (!signal) return false;
  auto found = search(signal.value(), query, a.rows, refs.match, refs.signature_of, o.range, refs.widen);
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
  if (refs.votes) {
    std::vector<OffsetVotes> counted = refs.votes(query);
    a.rows = rows_of_votes(counted);
    a.decision = judge(query, a.rows, refs, options.threshold, 1, &counted);
  } else {
    a.rows = refs.match(query);
    a.decision = judge_rows(query, a.rows, refs, options.threshold);
  }
  if (!options.search) return a;
  if (!a.decision.match)
    search_factors(query, mono, refs, options, a);
  else
    check_tempo(query, refs, options, a);
  return a;
}

}  // namespace vesk::tool
