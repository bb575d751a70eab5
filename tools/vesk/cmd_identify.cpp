// SPDX-License-Identifier: MIT
// vesk identify: ranks the references for each query and says which one it
// is and where in it the query starts, or "no match".
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "confidence.hpp"
#include "exit_codes.hpp"
#include "two_stage.hpp"

namespace vesk::cli {
namespace {

struct Options {
  std::string library;
  std::vector<std::string> refs;
  std::vector<std::string> queries;
  std::size_t top = 3;
  std::size_t rescore = 16;
  bool exhaustive = false;
  bool json = false;
};

struct Candidate {
  tool::Reference ref;
  tool::Row row;
  double confidence;
};

struct Answer {
  std::string query;
  std::string status;  // "match", "no match", "too short", "unreadable"
  std::string reason;
  tool::AudioInfo info{};
  std::uint32_t frames = 0, peaks = 0;
  std::vector<Candidate> top;
};

// Each candidate's confidence measures its score against the next one's, so
// the first row's is the answer's.
std::vector<Candidate> rank(const std::vector<tool::Reference>& meta, const std::vector<tool::Row>& rows,
                            std::uint32_t peaks, std::size_t top) {
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < rows.size() && i < top; ++i)
    out.push_back({meta[rows[i].ref], rows[i], row_confidence(rows, i, peaks)});
  return out;
}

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
                {"time", format_time(offset_seconds(t.row.offset))},
                {"seconds", offset_seconds(t.row.offset)},
                {"score", t.row.score},
                {"votes", t.row.votes},
                {"confidence", t.confidence}});
    c.push_back(std::move(row));
  }
  return j;
}

void print_text(const Answer& a) {
  if (a.status == "unreadable") return;  // already reported on stderr
  const std::string query = text_name(a.query);
  if (a.status == "too short") {
    std::printf("%s: too short: %.3f s, less than one analysis window (%.3f s); no match\n", query.c_str(),
                a.info.seconds, static_cast<double>(peaks::kWindow) / tool::kSampleRate);
    return;
  }
  if (a.status == "match") {
    const auto& b = a.top.front();
    std::printf("%s: %s from %s (confidence %.2f)\n", query.c_str(), text_name(b.ref.name).c_str(),
                format_time(offset_seconds(b.row.offset)).c_str(), b.confidence);
  } else if (a.top.empty()) {
    std::printf("%s: no match (no reference shares a peak with it)\n", query.c_str());
  } else {
    std::printf("%s: no match (best %s, confidence %.2f, below %.2f)\n", query.c_str(),
                text_name(a.top.front().ref.name).c_str(), a.top.front().confidence, tool::kMatchThreshold);
  }
  for (std::size_t i = 0; i < a.top.size(); ++i) {
    const auto& t = a.top[i];
    std::printf("  %2zu  %-32s from %10s  score %6u  votes %8u  confidence %.3f\n", i + 1,
                text_name(t.ref.name).c_str(), format_time(offset_seconds(t.row.offset)).c_str(), t.row.score,
                t.row.votes, t.confidence);
  }
}

// The library through its candidate index, or nothing (with a note on
// stderr) when the index cannot stand for it.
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

int run(const Options& o) {
  Problems problems("identify");
  ReferenceSet set;
  std::optional<tool::IndexedLibrary> indexed;
  if (!o.library.empty() && !o.exhaustive) indexed = open_indexed(o.library);
  if (!indexed) {
    if (const int rc = load_references(o.library, o.refs, false, problems, set); rc != kExitOk) return rc;
  }
  if (!o.refs.empty() && set.meta.empty())
    std::fprintf(stderr, "vesk identify: none of the --ref paths gave a reference\n");

  std::vector<Answer> answers;
  std::size_t matched = 0;
  for (const auto& q : o.queries) {
    Answer a;
    a.query = q;
    auto fp = read_query(q);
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
      if (indexed) {
        // One row more than shown: a row's confidence reads the next one's score.
        auto ranked = indexed->match(fp.value().signature, {o.top + 1, o.rescore});
        if (!ranked) {
          std::fprintf(stderr, "vesk: %s\n", ranked.error().text.c_str());
          return kExitDatabase;
        }
        a.top = rank(ranked.value().refs, ranked.value().rows, a.peaks, o.top);
      } else {
        a.top = rank(set.meta, set.index.match(fp.value().signature), a.peaks, o.top);
      }
      const bool ok = !a.top.empty() && tool::is_match(a.top.front().confidence);
      a.status = ok ? "match" : "no match";
      matched += ok;
    }
    if (!o.json) print_text(a);
    answers.push_back(std::move(a));
  }
  if (o.json) {
    nlohmann::json j{{"references", indexed ? indexed->size() : set.meta.size()},
                     {"threshold", tool::kMatchThreshold},
                     {"matched", matched}};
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
      "With --library, the best candidates of the library's index (DB.idx) are matched exactly; a\n"
      "missing or out-of-date index is said on stderr and every reference is matched instead.\n"
      "Exit code 0 when at least one query matched, 1 when none did, 3 when an input was unreadable.");
  add_reference_options(*cmd, o->library, o->refs);
  cmd->add_option("query", o->queries, "Query files (- for standard input)")->required();
  cmd->add_option("--top,-n", o->top, "Candidates shown per query")->check(CLI::Range(1, 1000000));
  cmd->add_option("--rescore", o->rescore, "Candidates from the library's index matched exactly (default 16)")
      ->check(CLI::Range(1, 1000000));
  cmd->add_flag("--exhaustive", o->exhaustive,
                "Match against every stored reference instead of the index's best candidates");
  cmd->add_flag("--json", o->json, "Print one JSON document on stdout");
  cmd->callback([o, &exit_code] {
    require_references(o->library, o->refs);
    exit_code = run(*o);
  });
}

}  // namespace vesk::cli
