// SPDX-License-Identifier: MIT
#include "query_answer.hpp"

#include <algorithm>
#include <utility>

namespace vesk::tool {

Decision decide(const ReferenceSet& set, const peaks::Signature& query, const std::vector<Row>& rows,
                const DecisionOptions& options, const std::optional<LibraryStats>& whole) {
  LibraryStats lib;
  lib.references = set.signatures.size();
  for (const auto& s : set.signatures) lib.windows += s.frames;
  if (whole) lib = *whole;
  std::vector<Candidate> top;
  for (std::size_t i = 0; i < rows.size() && i < kDecisionRows; ++i)
    top.push_back({rows[i].ref, set.meta[rows[i].ref].group, rows[i].offset, rows[i].score, rows[i].votes});
  return decide(
      query, top, [&](std::uint64_t ref) -> const peaks::Signature& { return set.signatures[ref]; }, lib, options);
}

Result<CandidateSet> candidate_set(IndexedLibrary& lib, const peaks::Signature& query, std::size_t rescore) {
  auto chosen = lib.candidates(query, rescore);
  if (!chosen) return chosen.error();
  CandidateSet out;
  out.set.index = ShardedIndex(1);
  for (auto& [meta, sig] : chosen.value()) {
    out.set.meta.push_back(std::move(meta));
    out.set.signatures.push_back(sig);
    out.set.index.add(std::move(sig));
  }
  // The candidates stand for the whole library: its size, and its windows
  // estimated from theirs.
  if (!out.set.signatures.empty()) {
    double windows = 0;
    for (const auto& s : out.set.signatures) windows += s.frames;
    const double n = static_cast<double>(lib.size());
    out.whole = LibraryStats{lib.size(),
                             static_cast<std::uint64_t>(windows / static_cast<double>(out.set.signatures.size()) * n)};
  }
  return out;
}

namespace {

// The decision on a ranking of `query` (the query as it is, or one of the
// search's transformed queries, `tries` of which were matched).
Decision judge(const AnswerOptions& o, const ReferenceSet& set, const peaks::Signature& query,
               const std::vector<Row>& rows, std::uint32_t tries, const std::optional<LibraryStats>& whole) {
  DecisionOptions opts;
  opts.threshold = o.threshold;
  opts.tries = std::max(1u, tries);
  return decide(set, query, rows, opts, whole);
}

// The candidates in the decision's order, each with its own confidence (the
// evidence that it is not chance); the first one's start is the chosen
// alignment.
void rank(const ReferenceSet& set, const Decision& d, std::size_t top, QueryAnswer& a) {
  a.top.clear();
  for (std::size_t i = 0; i < d.ranked.size() && i < top; ++i)
    a.top.push_back({set.meta[d.ranked[i].row.ref], d.ranked[i].row, d.ranked[i].confidence});
  if (!a.top.empty()) a.top.front().row.offset = d.offset;
  a.alignments = d.alignments;
  a.also.clear();
  if (a.top.empty()) return;
  const Reference& answer = a.top.front().ref;
  for (const auto& m : set.meta)
    if (m.group == answer.group && m.id != answer.id) a.also.push_back(m.name);
}

// Looks for the query at other tempos, speeds and pitches, after the plain
// match found no answer: a sequential test, so a query from outside the
// library gets a second chance only here. Fills `a` and says whether the
// best transformed query is a match; an unreadable query audio leaves `a`
// as it was.
bool search_factors(const AnswerOptions& o, const ReferenceSet& set, const MonoSignal& mono_signal,
                    const peaks::Signature& plain, const std::vector<Row>& rows,
                    const std::optional<LibraryStats>& whole, QueryAnswer& a) {
  if (set.meta.empty() || plain.peaks.empty()) return false;
  auto mono = mono_signal();
  if (!mono) return false;
  const MatchAll match_all = [&](const peaks::Signature& s) { return set.index.match(s); };
  const SignatureOf signature_of = [&](std::uint64_t ref) -> const peaks::Signature& { return set.signatures[ref]; };
  auto found = search(mono.value(), plain, rows, match_all, signature_of, o.factors);
  if (!found) return false;
  a.factor_tries = found.value().tries;
  QueryAnswer at = a;
  const FactorFound* f = first_accepted(found.value(), [&](const FactorFound& v, std::uint32_t) {
    const auto d = judge(o, set, v.query, v.rows, found.value().tries, whole);
    rank(set, d, o.top, at);
    return d.match;
  });
  if (f == nullptr) return false;
  a.top = std::move(at.top);
  a.alignments = std::move(at.alignments);
  a.factor_kind = f->kind;
  a.factor = f->factor;
  return true;
}

// An answer of the plain match may be a tempo change that drifted its start:
// its reference alone is tried at the tempo factors, and a clearly better
// row the rule accepts replaces the answer.
void check_tempo(const AnswerOptions& o, const ReferenceSet& set, const peaks::Signature& plain,
                 const std::vector<Row>& rows, const std::optional<LibraryStats>& whole, QueryAnswer& a) {
  const auto signature_of = [&](std::uint64_t ref) -> const peaks::Signature& { return set.signatures[ref]; };
  auto found = search_tempo(plain, rows.front().ref, signature_of, o.factors);
  if (!found || found.value().found.empty() || !improves(found.value().found.front(), rows)) return;
  const FactorFound& f = found.value().found.front();
  // The rule sees the plain rows below the answer, as for the plain match.
  std::vector<Row> merged = f.rows;
  for (std::size_t i = 1; i < rows.size(); ++i) merged.push_back(rows[i]);
  const auto d = judge(o, set, f.query, merged, found.value().tries, whole);
  if (!d.match) return;
  rank(set, d, o.top, a);
  a.factor_kind = f.kind;
  a.factor = f.factor;
  a.factor_tries = found.value().tries;
}

}  // namespace

QueryAnswer answer_query(const ReferenceSet& set, const peaks::Signature& query, const AnswerOptions& options,
                         const std::optional<LibraryStats>& whole, const MonoSignal& mono) {
  QueryAnswer a;
  const auto rows = set.index.match(query);
  const auto d = judge(options, set, query, rows, 1, whole);
  rank(set, d, options.top, a);
  bool ok = d.match;
  if (!ok && options.search)
    ok = search_factors(options, set, mono, query, rows, whole, a);
  else if (ok && options.search)
    check_tempo(options, set, query, rows, whole, a);
  a.match = ok;
  a.ranking = rows;
  return a;
}

}  // namespace vesk::tool
