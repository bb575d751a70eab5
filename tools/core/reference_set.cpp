// SPDX-License-Identifier: MIT
#include "reference_set.hpp"

#include <utility>

namespace vesk::tool {

QueryReferences query_references(const ReferenceSet& set, const std::optional<LibraryStats>& whole) {
  QueryReferences qr;
  qr.index = &set.index;
  qr.signature_of = [&set](std::uint64_t r) -> const peaks::Signature& { return set.signatures[r]; };
  qr.group_of = [&set](std::uint64_t r) { return set.meta[r].group; };
  qr.whole.references = set.signatures.size();
  for (const auto& s : set.signatures) qr.whole.windows += s.frames;
  if (whole) qr.whole = *whole;
  return qr;
}

Decision decide(const ReferenceSet& set, const peaks::Signature& query, const std::vector<Row>& rows,
                const DecisionOptions& options, const std::optional<LibraryStats>& whole) {
  return judge_rows(query, rows, query_references(set, whole), options.threshold, options.tries);
}

Result<CandidateSet> candidate_set(IndexedLibrary& lib, const peaks::Signature& query, std::size_t rescore) {
  auto chosen = lib.candidates(query, rescore);
  if (!chosen) return chosen.error();
  if (chosen.value().empty()) return CandidateSet{};
  Result<std::uint64_t> windows = lib.windows();
  if (!windows) return windows.error();
  return candidate_set_of(std::move(chosen).value(), LibraryStats{lib.size(), windows.value()});
}

CandidateSet candidate_set_of(std::vector<std::pair<Reference, peaks::Signature>> chosen, const LibraryStats& whole) {
  CandidateSet out;
  out.set.index = ShardedIndex(1);
  for (auto& [meta, sig] : chosen) {
    out.set.meta.push_back(std::move(meta));
    out.set.signatures.push_back(sig);
    out.set.index.add(std::move(sig));
  }
  if (!out.set.signatures.empty()) out.whole = whole;
  return out;
}

ListedAnswer list_answer(const ReferenceSet& set, const Decision& d, std::size_t top) {
  ListedAnswer a;
  for (std::size_t i = 0; i < d.ranked.size() && i < top; ++i)
    a.top.push_back({set.meta[d.ranked[i].row.ref], d.ranked[i].row, d.ranked[i].confidence});
  if (!a.top.empty()) a.top.front().row.offset = d.offset;
  a.alignments = d.alignments;
  if (a.top.empty()) return a;
  const Reference& answer = a.top.front().ref;
  for (const auto& m : set.meta)
    if (m.group == answer.group && m.id != answer.id) a.also.push_back(m.name);
  return a;
}

}  // namespace vesk::tool
