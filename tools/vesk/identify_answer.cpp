// SPDX-License-Identifier: MIT
#include "identify_answer.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "identify_query.hpp"

namespace vesk::cli {
namespace {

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

Result<Answer> answer_query(const IdentifyOptions& o, const ReferenceSet& set, tool::IndexedLibrary* indexed,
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
  tool::QueryReferences qr;
  qr.index = &refs.index;
  qr.signature_of = [&](std::uint64_t r) -> const peaks::Signature& { return refs.signatures[r]; };
  qr.group_of = [&](std::uint64_t r) { return refs.meta[r].group; };
  qr.whole.references = refs.signatures.size();
  for (const auto& s : refs.signatures) qr.whole.windows += s.frames;
  // The candidates stand for the whole library: its size, and its windows
  // estimated from theirs.
  if (indexed != nullptr && !found.signatures.empty()) {
    const double n = static_cast<double>(indexed->size());
    qr.whole = tool::LibraryStats{indexed->size(),
                                  static_cast<std::uint64_t>(static_cast<double>(qr.whole.windows) /
                                                             static_cast<double>(found.signatures.size()) * n)};
  }
  // The search decodes the query a second time, from the bytes kept.
  const tool::MonoSignal mono = [&]() -> Result<std::vector<double>> {
    auto audio = raw_audio          ? Result<tool::Audio>(*raw_audio)
                 : bytes != nullptr ? tool::read_audio_bytes(bytes->data(), bytes->size())
                                    : tool::read_audio(q.path);
    if (!audio) return audio.error();
    return tool::mono_of(audio.value().samples, audio.value().info.channels);
  };
  const auto answer = tool::identify_query(fp.value().signature, mono, qr, {o.threshold, !o.no_search, o.search});
  rank(refs, answer.decision, o.top, a);
  a.factor_kind = answer.kind;
  a.factor = answer.factor;
  a.factor_tries = answer.tries;
  a.status = answer.decision.match ? "match" : "no match";
  return a;
}

}  // namespace vesk::cli
