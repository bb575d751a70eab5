// SPDX-License-Identifier: MIT
// vesk identify: ranks the references for each query and says which one it
// is and where in it the query starts, or "no match".
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "confidence.hpp"
#include "exit_codes.hpp"

namespace vesk::cli {
namespace {

struct Options {
  std::string library;
  std::vector<std::string> refs;
  std::vector<std::string> queries;
  std::size_t top = 3;
  double threshold = tool::kMatchThreshold;
  bool json = false;
};

struct Candidate {
  const tool::Reference* ref;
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
};

// The candidates in the decision's order, each with its own confidence (the
// evidence that it is not chance); the first one's start is the chosen
// alignment.
std::vector<Candidate> rank(const ReferenceSet& set, const tool::Decision& d, std::size_t top) {
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < d.ranked.size() && i < top; ++i)
    out.push_back({&set.meta[d.ranked[i].row.ref], d.ranked[i].row, d.ranked[i].confidence});
  if (!out.empty()) out.front().row.offset = d.offset;
  return out;
}

// Where in the reference the query starts. A query that begins before the
// reference (silence or other audio first: offset > 0) is placed at its
// start, and lead_seconds says how far into the query the reference begins.
double start_seconds(std::int64_t offset) { return offset > 0 ? 0.0 : offset_seconds(offset); }
double lead_seconds(std::int64_t offset) { return offset > 0 ? window_seconds(offset) : 0.0; }

nlohmann::json to_json(const Answer& a) {
  nlohmann::json j{{"query", a.query}, {"status", a.status}};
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
    c.push_back({{"rank", i + 1},
                 {"reference", t.ref->name},
                 {"id", t.ref->id},
                 {"path", t.ref->path},
                 {"offset", t.row.offset},
                 {"time", format_time(start_seconds(t.row.offset))},
                 {"seconds", start_seconds(t.row.offset)},
                 {"query_seconds", lead_seconds(t.row.offset)},
                 {"score", t.row.score},
                 {"votes", t.row.votes},
                 {"confidence", t.confidence}});
  }
  if (!a.top.empty()) {
    j["confidence"] = a.top.front().confidence;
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
  return j;
}

void print_text(const Answer& a, double threshold) {
  if (a.status == "unreadable") return;  // already reported on stderr
  if (a.status == "too short") {
    std::printf("%s: too short: %.3f s, less than one analysis window (%.3f s); no match\n", a.query.c_str(),
                a.info.seconds, static_cast<double>(peaks::kWindow) / tool::kSampleRate);
    return;
  }
  if (a.status == "match") {
    const auto& b = a.top.front();
    std::printf("%s: %s from %s (confidence %.2f)\n", a.query.c_str(), b.ref->name.c_str(),
                format_time(start_seconds(b.row.offset)).c_str(), b.confidence);
    if (b.row.offset > 0)
      std::printf("  the reference begins %s into the query\n", format_time(lead_seconds(b.row.offset)).c_str());
  } else if (a.top.empty()) {
    std::printf("%s: no match (no reference shares a peak with it)\n", a.query.c_str());
  } else {
    std::printf("%s: no match (best %s, confidence %.2f, below %.2f)\n", a.query.c_str(),
                a.top.front().ref->name.c_str(), a.top.front().confidence, threshold);
  }
  for (std::size_t i = 0; i < a.top.size(); ++i) {
    const auto& t = a.top[i];
    std::printf("  %2zu  %-32s from %10s  score %6u  votes %8u  confidence %.3f\n", i + 1, t.ref->name.c_str(),
                format_time(start_seconds(t.row.offset)).c_str(), t.row.score, t.row.votes, t.confidence);
  }
}

int run(const Options& o) {
  Problems problems("identify");
  ReferenceSet set;
  if (const int rc = load_references(o.library, o.refs, true, problems, set); rc != kExitOk) return rc;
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
      const auto& sig = fp.value().signature;
      tool::DecisionOptions opts;
      opts.threshold = o.threshold;
      const auto d = decide(set, sig, set.index.match(sig), opts);
      a.top = rank(set, d, o.top);
      a.alignments = d.alignments;
      const bool ok = d.match;
      a.status = ok ? "match" : "no match";
      matched += ok;
    }
    if (!o.json) print_text(a, o.threshold);
    answers.push_back(std::move(a));
  }
  if (o.json) {
    nlohmann::json j{{"references", set.meta.size()}, {"threshold", o.threshold}, {"matched", matched}};
    auto& qs = j["queries"] = nlohmann::json::array();
    for (const auto& a : answers) qs.push_back(to_json(a));
    std::printf("%s\n", j.dump(2).c_str());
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
      "standard input. --ref takes the paths after it up to the next option but leaves the last one for\n"
      "the query; put several queries before --ref, or after --.\n"
      "A query's confidence is the evidence that its answer is not chance, in decimal digits: 10^-confidence\n"
      "bounds the chance that a query from outside the library scores that high against any reference.\n"
      "Exit code 0 when at least one query matched, 1 when none did, 3 when an input was unreadable.");
  add_reference_options(*cmd, o->library, o->refs);
  cmd->add_option("query", o->queries, "Query files (- for standard input)")->required();
  cmd->add_option("--top,-n", o->top, "Candidates shown per query (the decision judges the best 10)")
      ->check(CLI::Range(1, 1000000));
  cmd->add_option("--threshold", o->threshold,
                  "Confidence needed for a match: the chance that a query from outside the library scores as\n"
                  "high is at most 10^-threshold")
      ->check(CLI::Range(0.0, 1000.0))
      ->capture_default_str();
  cmd->add_flag("--json", o->json, "Print one JSON document on stdout");
  cmd->callback([o, &exit_code] {
    require_references(o->library, o->refs);
    exit_code = run(*o);
  });
}

}  // namespace vesk::cli
