// SPDX-License-Identifier: MIT
#include "identify_query.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vesk::cli {
namespace {

// The decision on a ranking of `query` (the query as it is, or one of the
// search's transformed queries, `tries` of which were matched). `whole` is
// the library the rows were drawn from, when `set` holds candidates only.
tool::Decision judge(const IdentifyOptions& o, const ReferenceSet& set, const peaks::Signature& query,
                     const std::vector<tool::Row>& rows, std::uint32_t tries,
                     const std::optional<tool::LibraryStats>& whole = std::nullopt) {
  tool::DecisionOptions opts;
  opts.threshold = o.threshold;
  opts.tries = std::max(1u, tries);
  return decide(set, query, rows, opts, whole);
}

// The candidates in the decision's order, each with its own confidence (the
// evidence that it is not chance); the first one's start is the chosen
// alignment.
void rank(const ReferenceSet& set, const tool::Decision& d, std::size_t top, Answer& a) {
  a.top.clear();
  for (std::size_t i = 0; i < d.ranked.size() && i < top; ++i)
    a.top.push_back({set.meta[d.ranked[i].row.ref], d.ranked[i].row, d.ranked[i].confidence});
  if (!a.top.empty()) a.top.front().row.offset = d.offset;
  a.alignments = d.alignments;
  a.also.clear();
  if (a.top.empty()) return;
  const tool::Reference& answer = a.top.front().ref;
  for (const auto& m : set.meta)
    if (m.group == answer.group && m.id != answer.id) a.also.push_back(m.name);
}

// A headerless PCM query read whole: the search decodes it a second time,
// and standard input can be read only once.
Result<tool::Audio> read_raw_audio(const std::string& path, const tool::RawLayout& layout) {
  return tool::collect([&](tool::AudioSink& sink) { return decode_input(path, layout, sink); });
}

// Looks for the query at other tempos, speeds and pitches, after the plain
// match found no answer: a sequential test, so a query from outside the
// library gets a second chance only here. Fills `a` and says whether the
// best transformed query is a match; an unreadable query audio is reported
// and leaves `a` as it was.
bool search_factors(const IdentifyOptions& o, const ReferenceSet& set, const std::string& path,
                    const std::vector<std::uint8_t>* bytes, const tool::Audio* raw_audio, const peaks::Signature& plain,
                    const std::vector<tool::Row>& rows, const std::optional<tool::LibraryStats>& whole, Answer& a) {
  if (set.meta.empty() || plain.peaks.empty()) return false;
  auto audio = raw_audio != nullptr ? Result<tool::Audio>(*raw_audio)
               : bytes != nullptr   ? tool::read_audio_bytes(bytes->data(), bytes->size())
                                    : tool::read_audio(path);
  if (!audio) return false;
  const auto mono = tool::mono_of(audio.value().samples, audio.value().info.channels);
  const tool::MatchAll match_all = [&](const peaks::Signature& s) { return set.index.match(s); };
  const tool::SignatureOf signature_of = [&](std::uint64_t ref) -> const peaks::Signature& {
    return set.signatures[ref];
  };
  auto found = tool::search(mono, plain, rows, match_all, signature_of, o.search);
  if (!found) return false;
  a.factor_tries = found.value().tries;
  Answer at = a;
  const tool::FactorFound* f = tool::first_accepted(found.value(), [&](const tool::FactorFound& v, std::uint32_t) {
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
void check_tempo(const IdentifyOptions& o, const ReferenceSet& set, const peaks::Signature& plain,
                 const std::vector<tool::Row>& rows, const std::optional<tool::LibraryStats>& whole, Answer& a) {
  const auto signature_of = [&](std::uint64_t ref) -> const peaks::Signature& { return set.signatures[ref]; };
  auto found = tool::search_tempo(plain, rows.front().ref, signature_of, o.search);
  if (!found || found.value().found.empty() || !tool::improves(found.value().found.front(), rows)) return;
  const tool::FactorFound& f = found.value().found.front();
  // The rule sees the plain rows below the answer, as for the plain match.
  std::vector<tool::Row> merged = f.rows;
  for (std::size_t i = 1; i < rows.size(); ++i) merged.push_back(rows[i]);
  const auto d = judge(o, set, f.query, merged, found.value().tries, whole);
  if (!d.match) return;
  rank(set, d, o.top, a);
  a.factor_kind = f.kind;
  a.factor = f.factor;
  a.factor_tries = found.value().tries;
}

// The query's candidates from the index as a reference set of their own, in
// id order: its rows are the exhaustive rows of those references, and the
// factor search below runs over them.
Result<ReferenceSet> candidate_set(tool::IndexedLibrary& lib, const peaks::Signature& query, std::size_t rescore) {
  auto chosen = lib.candidates(query, rescore);
  if (!chosen) return chosen.error();
  ReferenceSet set;
  set.index = tool::ShardedIndex(1);
  for (auto& [meta, sig] : chosen.value()) {
    set.meta.push_back(std::move(meta));
    set.signatures.push_back(sig);
    set.index.add(std::move(sig));
  }
  return set;
}

}  // namespace

std::optional<tool::IndexedLibrary> open_indexed(const std::string& library) {
  auto lib = tool::IndexedLibrary::open(library);
  const char* fallback = "matching against every reference; `vesk library reindex` brings the index up to date";
  if (!lib) {
    // A library that does not open is reported by the exhaustive path's own
    // open; only a problem of the index needs a note.
    if (lib.error().text.rfind(tool::CandidateIndex::path_for(library), 0) == 0)
      std::fprintf(stderr, "vesk identify: %s; %s\n", lib.error().text.c_str(), fallback);
    return std::nullopt;
  }
  if (!lib.value().stale().empty()) {
    std::fprintf(stderr, "vesk identify: %s: %s; %s\n", tool::CandidateIndex::path_for(library).c_str(),
                 lib.value().stale().c_str(), fallback);
    return std::nullopt;
  }
  return std::move(lib).value();
}

Result<Answer> identify_query(const IdentifyOptions& o, const ReferenceSet& set, tool::IndexedLibrary* indexed,
                              const QueryInput& q) {
  Answer a;
  a.query = q.name;
  // Standard input can be read once: its bytes are kept for the search.
  std::vector<std::uint8_t> stdin_bytes;
  const std::vector<std::uint8_t>* bytes = q.bytes;
  std::optional<tool::Audio> raw_audio;  // headerless PCM, read once and kept for the search
  Result<tool::Fingerprint> fp = Failure{""};
  if (q.raw) {
    auto audio = read_raw_audio(q.path, *q.raw);
    if (audio) {
      auto sig = peaks::signature(audio.value().samples, audio.value().info.channels);
      fp = sig ? Result<tool::Fingerprint>(tool::Fingerprint{audio.value().info, std::move(sig).value()})
               : Result<tool::Fingerprint>(sig.error());
      raw_audio = std::move(audio).value();
    } else {
      fp = audio.error();
    }
  } else if (bytes != nullptr) {
    fp = tool::fingerprint_bytes(bytes->data(), bytes->size());
  } else if (q.path == "-" && !o.no_search) {
    auto read = read_stdin();
    fp = read ? tool::fingerprint_bytes(read.value().data(), read.value().size())
              : Result<tool::Fingerprint>(read.error());
    if (read) stdin_bytes = std::move(read.value());
    bytes = &stdin_bytes;
  } else {
    fp = read_query(q.path);
  }
  if (!fp) {
    a.status = "unreadable";
    a.reason = fp.error().text;
    return a;
  }
  a.info = fp.value().info;
  a.windows = fp.value().signature.frames;
  a.peaks = static_cast<std::uint32_t>(fp.value().signature.peaks.size());
  if (a.windows == 0) {
    a.status = "too short";
    return a;
  }
  ReferenceSet found;
  if (indexed != nullptr) {
    auto c = candidate_set(*indexed, fp.value().signature, std::max(o.rescore, o.top + 1));
    if (!c) return c.error();
    found = std::move(c).value();
  }
  const ReferenceSet& refs = indexed != nullptr ? found : set;
  // The candidates stand for the whole library: its size, and its windows
  // estimated from theirs.
  std::optional<tool::LibraryStats> whole;
  if (indexed != nullptr && !found.signatures.empty()) {
    double windows = 0;
    for (const auto& s : found.signatures) windows += s.frames;
    const double n = static_cast<double>(indexed->size());
    whole = tool::LibraryStats{indexed->size(),
                               static_cast<std::uint64_t>(windows / static_cast<double>(found.signatures.size()) * n)};
  }
  const auto rows = refs.index.match(fp.value().signature);
  const auto d = judge(o, refs, fp.value().signature, rows, 1, whole);
  rank(refs, d, o.top, a);
  bool ok = d.match;
  if (!ok && !o.no_search)
    ok =
        search_factors(o, refs, q.path, bytes, raw_audio ? &*raw_audio : nullptr, fp.value().signature, rows, whole, a);
  else if (ok && !o.no_search)
    check_tempo(o, refs, fp.value().signature, rows, whole, a);
  a.status = ok ? "match" : "no match";
  return a;
}

}  // namespace vesk::cli
