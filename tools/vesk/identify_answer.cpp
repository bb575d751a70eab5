// SPDX-License-Identifier: MIT
#include "identify_answer.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "identify_query.hpp"
#include "reference_set.hpp"

namespace vesk::cli {
namespace {

// A headerless PCM query read whole: the search decodes it a second time,
// and standard input can be read only once.
Result<tool::Audio> read_raw_audio(const std::string& path, const tool::RawLayout& layout) {
  return tool::collect([&](tool::AudioSink& sink) { return decode_input(path, layout, sink); });
}

}  // namespace

std::optional<tool::IndexedLibrary> open_indexed(const std::string& library, const char* command) {
  auto lib = tool::IndexedLibrary::open(library);
  const char* fallback = "matching against every reference; `vesk library reindex` brings the index up to date";
  if (!lib) {
    // A library that does not open is reported by the exhaustive path's own
    // open; only a problem of the index needs a note.
    if (lib.error().text.rfind(tool::CandidateIndex::path_for(library), 0) == 0)
      std::fprintf(stderr, "vesk %s: %s; %s\n", command, lib.error().text.c_str(), fallback);
    return std::nullopt;
  }
  if (!lib.value().stale().empty()) {
    std::fprintf(stderr, "vesk %s: %s: %s; %s\n", command, tool::CandidateIndex::path_for(library).c_str(),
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
  tool::CandidateSet found;
  const std::size_t rescore = std::max(o.rescore, o.top + 1);
  if (indexed != nullptr) {
    auto c = tool::candidate_set(*indexed, fp.value().signature, rescore);
    if (!c) return c.error();
    found = std::move(c).value();
  }
  const ReferenceSet& refs = indexed != nullptr ? found.set : set;
  // The candidates stand for the whole library, also for the queries the
  // search transforms.
  const tool::ChooseCandidates choose =
      indexed != nullptr ? tool::index_candidates(*indexed, rescore) : tool::ChooseCandidates{};
  const tool::QueryReferences qr =
      indexed != nullptr ? tool::widened_references(found, choose) : tool::query_references(refs, found.whole);
  // The search decodes the query a second time, from the bytes kept.
  const tool::MonoSignal mono = [&]() -> Result<std::vector<double>> {
    auto audio = raw_audio          ? Result<tool::Audio>(*raw_audio)
                 : bytes != nullptr ? tool::read_audio_bytes(bytes->data(), bytes->size())
                                    : tool::read_audio(q.path);
    if (!audio) return audio.error();
    return tool::mono_of(audio.value().samples, audio.value().info.channels);
  };
  const auto answer = tool::identify_query(fp.value().signature, mono, qr, {o.threshold, !o.no_search, o.search});
  tool::ListedAnswer listed = tool::list_answer(refs, answer.decision, o.top);
  a.top = std::move(listed.top);
  a.alignments = std::move(listed.alignments);
  a.also = std::move(listed.also);
  a.factor_kind = answer.kind;
  a.factor = answer.factor;
  a.factor_tries = answer.tries;
  a.status = answer.decision.match ? "match" : "no match";
  return a;
}

}  // namespace vesk::cli
