// SPDX-License-Identifier: MIT
// vesk identify: ranks the references for each query and says which one it
// is and where in it the query starts, or "no match".
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "confidence.hpp"
#include "exit_codes.hpp"
#include "factor_search.hpp"
#include "two_stage.hpp"

namespace vesk::cli {
namespace {

struct Options {
  std::string library;
  std::vector<std::string> refs;
  std::vector<std::string> queries;
  std::size_t top = 3;
  double threshold = tool::kMatchThreshold;
  std::size_t rescore = 16;
  bool exhaustive = false;
  bool json = false;
  std::string raw;  // ENCODING:CHANNELS:RATE for headerless PCM queries
  std::string search_range = "0.9:1.1";
  bool no_search = false;
  tool::SearchOptions search;  // from search_range
};

struct Candidate {
  tool::Reference ref;  // a copy: the two-stage path's references last one query
  tool::Candidate row;
  double confidence;
};

struct Answer {
  std::string query;
  std::string status;  // "match", "no match", "too short", "unreadable"
  std::string reason;
  tool::AudioInfo info{};
  std::uint32_t frames = 0, peaks = 0;
  std::vector<Candidate> top;               // best confidence first, one per recording
  std::vector<tool::Alignment> alignments;  // of the first candidate, the chosen one first
  std::vector<std::string> also;            // the answer's other copies of one recording
  // The change of tempo, speed or pitch the answer was found at; 1 (kind
  // none) for the query as it is.
  tool::FactorKind factor_kind = tool::FactorKind::None;
  double factor = 1.0;
  std::uint32_t factor_tries = 0;  // transformed queries the search matched
};

// The decision on a ranking of `query` (the query as it is, or one of the
// search's transformed queries, `tries` of which were matched). `whole` is
// the library the rows were drawn from, when `set` holds candidates only.
tool::Decision judge(const Options& o, const ReferenceSet& set, const peaks::Signature& query,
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

// Where in the reference the query starts. A query that begins before the
// reference (silence or other audio first: offset > 0) is placed at its
// start, and lead_seconds says how far into the query the reference begins.
double start_seconds(std::int64_t offset) { return offset > 0 ? 0.0 : offset_seconds(offset); }
double lead_seconds(std::int64_t offset) { return offset > 0 ? window_seconds(offset) : 0.0; }

nlohmann::json to_json(const Answer& a) {
  nlohmann::json j;
  json_name(j, "query", a.query);
  j["status"] = a.status;
  if (a.status == "unreadable") {
    j["error"] = a.reason;
    return j;
  }
  j["format"] = a.info.format;
  j["seconds"] = a.info.seconds;
  j["windows"] = a.frames;
  j["peaks"] = a.peaks;
  auto& c = j["candidates"] = nlohmann::json::array();
  for (std::size_t i = 0; i < a.top.size(); ++i) {
    const auto& t = a.top[i];
    nlohmann::json row{{"rank", i + 1}, {"id", t.ref.id}};
    json_name(row, "reference", t.ref.name);
    json_name(row, "path", t.ref.path);
    row.update({{"offset", t.row.offset},
                {"time", format_time(start_seconds(t.row.offset))},
                {"seconds", start_seconds(t.row.offset)},
                {"query_seconds", lead_seconds(t.row.offset)},
                {"score", t.row.score},
                {"votes", t.row.votes},
                {"confidence", t.confidence}});
    c.push_back(std::move(row));
  }
  if (!a.top.empty()) {
    j["confidence"] = a.top.front().confidence;
    auto& also = j["also"] = nlohmann::json::array();
    for (const auto& name : a.also) {
      nlohmann::json n;
      json_name(n, "reference", name);
      also.push_back(std::move(n));
    }
    // Alignments of the answer's reference that explain the query almost as
    // well; the first is the one given above.
    auto& al = j["alignments"] = nlohmann::json::array();
    for (const auto& g : a.alignments)
      al.push_back({{"offset", g.offset},
                    {"seconds", start_seconds(g.offset)},
                    {"time", format_time(start_seconds(g.offset))},
                    {"query_seconds", lead_seconds(g.offset)},
                    {"score", g.score},
                    {"exact", g.exact},
                    {"spread", g.spread},
                    {"confidence", g.confidence}});
  }
  j["factor"] = {{"kind", tool::kind_name(a.factor_kind)}, {"value", a.factor}, {"tries", a.factor_tries}};
  return j;
}

void print_text(const Answer& a, double threshold) {
  if (a.status == "unreadable") return;  // already reported on stderr
  const std::string query = text_name(a.query);
  if (a.status == "too short") {
    std::printf("%s: too short: %.3f s, less than one analysis window (%.3f s); no match\n", query.c_str(),
                a.info.seconds, static_cast<double>(peaks::kWindow) / tool::kSampleRate);
    return;
  }
  if (a.status == "match") {
    const auto& b = a.top.front();
    char at[32] = "";
    if (a.factor_kind != tool::FactorKind::None)
      std::snprintf(at, sizeof at, " at %s %.3f", tool::kind_name(a.factor_kind), a.factor);
    std::string name = text_name(b.ref.name);
    for (std::size_t i = 0; i < a.also.size(); ++i) name += (i == 0 ? ", also " : ", ") + text_name(a.also[i]);
    std::printf("%s: %s from %s%s (confidence %.2f)\n", query.c_str(), name.c_str(),
                format_time(start_seconds(b.row.offset)).c_str(), at, b.confidence);
    if (b.row.offset > 0)
      std::printf("  the reference begins %s into the query\n", format_time(lead_seconds(b.row.offset)).c_str());
  } else if (a.top.empty()) {
    std::printf("%s: no match (no reference shares a peak with it)\n", query.c_str());
  } else {
    std::printf("%s: no match (best %s, confidence %.2f, below %.2f)\n", query.c_str(),
                text_name(a.top.front().ref.name).c_str(), a.top.front().confidence, threshold);
  }
  for (std::size_t i = 0; i < a.top.size(); ++i) {
    const auto& t = a.top[i];
    std::printf("  %2zu  %-32s from %10s  score %6u  votes %8u  confidence %.3f\n", i + 1,
                text_name(t.ref.name).c_str(), format_time(start_seconds(t.row.offset)).c_str(), t.row.score,
                t.row.votes, t.confidence);
  }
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
bool search_factors(const Options& o, const ReferenceSet& set, const std::string& path,
                    const std::vector<std::uint8_t>& stdin_bytes, const tool::Audio* raw_audio,
                    const peaks::Signature& plain, const std::vector<tool::Row>& rows,
                    const std::optional<tool::LibraryStats>& whole, Answer& a) {
  if (set.meta.empty() || plain.peaks.empty()) return false;
  auto audio = raw_audio != nullptr ? Result<tool::Audio>(*raw_audio)
               : path == "-"        ? tool::read_audio_bytes(stdin_bytes.data(), stdin_bytes.size())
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
void check_tempo(const Options& o, const ReferenceSet& set, const peaks::Signature& plain,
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

int run(const Options& o) {
  Problems problems("identify");
  ReferenceSet all;
  std::optional<tool::IndexedLibrary> indexed;
  if (!o.library.empty() && !o.exhaustive) indexed = open_indexed(o.library, "identify");
  if (!indexed) {
    if (const int rc = load_references(o.library, o.refs, true, problems, all); rc != kExitOk) return rc;
  }
  const ReferenceSet& set = all;
  if (!o.refs.empty() && set.meta.empty())
    std::fprintf(stderr, "vesk identify: none of the --ref paths gave a reference\n");

  std::optional<tool::RawLayout> raw;
  if (!o.raw.empty()) raw = tool::parse_raw_layout(o.raw).value();  // checked by the option
  std::vector<Answer> answers;
  std::size_t matched = 0;
  for (const auto& q : o.queries) {
    Answer a;
    a.query = q;
    // Standard input can be read once: keep its bytes for the search.
    std::vector<std::uint8_t> stdin_bytes;
    std::optional<tool::Audio> raw_audio;  // headerless PCM, read once and kept for the search
    Result<tool::Fingerprint> fp = Failure{""};
    if (raw) {
      auto audio = read_raw_audio(q, *raw);
      if (audio) {
        auto sig = peaks::signature(audio.value().samples, audio.value().info.channels);
        fp = sig ? Result<tool::Fingerprint>(tool::Fingerprint{audio.value().info, std::move(sig).value()})
                 : Result<tool::Fingerprint>(sig.error());
        raw_audio = std::move(audio).value();
      } else {
        fp = audio.error();
      }
    } else if (q == "-" && !o.no_search) {
      auto bytes = read_stdin();
      fp = bytes ? tool::fingerprint_bytes(bytes.value().data(), bytes.value().size())
                 : Result<tool::Fingerprint>(bytes.error());
      if (bytes) stdin_bytes = std::move(bytes.value());
    } else {
      fp = read_query(q);
    }
    if (!fp) {
      a.status = "unreadable";
      a.reason = fp.error().text;
      problems.report(q == "-" ? "standard input" : q, a.reason);
      answers.push_back(std::move(a));
      continue;
    }
    a.info = fp.value().info;
    a.frames = fp.value().signature.frames;
    a.peaks = static_cast<std::uint32_t>(fp.value().signature.peaks.size());
    if (a.frames == 0) {
      a.status = "too short";
    } else {
      ReferenceSet found;
      if (indexed) {
        auto c = candidate_set(*indexed, fp.value().signature, std::max(o.rescore, o.top + 1));
        if (!c) {
          std::fprintf(stderr, "vesk: %s\n", c.error().text.c_str());
          return kExitDatabase;
        }
        found = std::move(c).value();
      }
      const ReferenceSet& refs = indexed ? found : set;
      // The candidates stand for the whole library: its size, and its
      // windows estimated from theirs.
      std::optional<tool::LibraryStats> whole;
      if (indexed && !found.signatures.empty()) {
        double windows = 0;
        for (const auto& s : found.signatures) windows += s.frames;
        const double n = static_cast<double>(indexed->size());
        whole = tool::LibraryStats{
            indexed->size(), static_cast<std::uint64_t>(windows / static_cast<double>(found.signatures.size()) * n)};
      }
      const auto rows = refs.index.match(fp.value().signature);
      const auto d = judge(o, refs, fp.value().signature, rows, 1, whole);
      rank(refs, d, o.top, a);
      bool ok = d.match;
      if (!ok && !o.no_search)
        ok = search_factors(o, refs, q, stdin_bytes, raw_audio ? &*raw_audio : nullptr, fp.value().signature, rows,
                            whole, a);
      else if (ok && !o.no_search)
        check_tempo(o, refs, fp.value().signature, rows, whole, a);
      a.status = ok ? "match" : "no match";
      matched += ok;
    }
    if (!o.json) print_text(a, o.threshold);
    answers.push_back(std::move(a));
  }
  if (o.json) {
    nlohmann::json j{
        {"references", indexed ? indexed->size() : set.meta.size()}, {"threshold", o.threshold}, {"matched", matched}};
    auto& qs = j["queries"] = nlohmann::json::array();
    for (const auto& a : answers) qs.push_back(to_json(a));
    std::printf("%s\n", json_text(j).c_str());
  }
  problems.summary();
  int rc = matched > 0 ? kExitOk : kExitNoMatch;
  if (problems.any()) raise_exit(rc, kExitBadInput);
  return rc;
}

}  // namespace

void register_identify(CLI::App& app, int& exit_code) {
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("identify", "Name the reference each query comes from and where in it it starts");
  cmd->footer(
      "A query is any audio file libsndfile reads (WAV, FLAC, Ogg, MP3 ...), or - for a WAV stream on\n"
      "standard input. Each --ref names one reference file or folder: --ref a.wav --ref b.wav q.wav.\n"
      "With --library, the best candidates of the library's index (DB.idx) are matched exactly, and\n"
      "searched at other factors; a missing or out-of-date index is said on stderr and every reference\n"
      "is matched instead.\n"
      "Exit code 0 when at least one query matched, 1 when none did, 3 when an input was unreadable.");
  add_reference_options(*cmd, o->library, o->refs);
  cmd->add_option("query", o->queries, "Query files (- for standard input)")->required();
  cmd->add_option("--threshold", o->threshold,
                  "Confidence needed for a match: the chance that a query from outside the library scores as\n"
                  "high is at most 10^-threshold")
      ->check(CLI::Range(0.0, 1000.0))
      ->capture_default_str();
  cmd->add_option("--top,-n", o->top, "Candidates shown per query (the decision judges the best 10)")
      ->check(CLI::Range(1, 1000000));
  cmd->add_option("--rescore", o->rescore, "Candidates from the library's index matched exactly (default 16)")
      ->check(CLI::Range(1, 1000000));
  cmd->add_flag("--exhaustive", o->exhaustive,
                "Match against every stored reference instead of the index's best candidates");
  cmd->add_flag("--json", o->json, "Print one JSON document on stdout");
  add_raw_option(*cmd, o->raw);
  auto* range = cmd->add_option("--search", o->search_range,
                                "Factors of tempo, speed and pitch searched when the query as it is finds no\n"
                                "match, as LO:HI")
                    ->capture_default_str();
  cmd->add_flag("--no-search", o->no_search, "Match the query only as it is")->excludes(range);
  cmd->callback([o, &exit_code] {
    require_references(o->library, o->refs);
    auto parsed = tool::parse_range(o->search_range, o->search);
    if (!parsed) throw CLI::ValidationError("--search", parsed.error().text);
    o->search = parsed.value();
    exit_code = run(*o);
  });
}

}  // namespace vesk::cli
