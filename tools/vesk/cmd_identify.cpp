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
#include "identify_answer.hpp"
#include "identify_json.hpp"
#include "two_stage.hpp"

namespace vesk::cli {
namespace {

// Queries are answered one at a time against one of two sources: the library's candidate index, or
// a ReferenceSet loaded in full when there is no library, no usable index, or --exhaustive. run
// passes each query to answer_query and keeps every Answer. Text is printed as each answer
// arrives, JSON once at the end. The parsing callback must fill in the search range before run
// starts. An unreadable query is an Answer with its own status and the loop goes on, whereas an
// error from answer_query ends the run.
struct Options : IdentifyOptions {
  std::string library;
  std::vector<std::string> refs;
  std::vector<std::string> queries;
  bool exhaustive = false;
  bool json = false;
  std::string raw;  // ENCODING:CHANNELS:RATE for headerless PCM queries
  std::string search_range = "0.9:1.1";
};

// The status decides the form. "match" needs at least one entry in top, whose first is the winner;
// any status other than the three tested here is printed as no match.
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
    // Further names from also are joined to the first: "A, also B, C".
    for (std::size_t i = 0; i < a.also.size(); ++i) name += (i == 0 ? ", also " : ", ") + text_name(a.also[i]);
    std::printf("%s: %s from %s%s (confidence %.2f)\n", query.c_str(), name.c_str(),
                format_time(start_seconds(b.row.offset)).c_str(), at, b.confidence);
    // A positive offset means that the query starts before the reference does, so the lead is
    // given on a line of its own.
    if (b.row.offset > 0)
      std::printf("  the reference begins %s into the query\n", format_time(lead_seconds(b.row.offset)).c_str());
  } else if (a.top.empty()) {
    std::printf("%s: no match (no reference shares a peak with it)\n", query.c_str());
  } else {
    std::printf("%s: no match (best %s, confidence %.2f, below %.2f)\n", query.c_str(),
                text_name(a.top.front().ref.name).c_str(), a.top.front().confidence, threshold);
  }
  // The ranking follows for a match and for a failed one alike, so a near miss can be judged by
  // its numbers.
  for (std::size_t i = 0; i < a.top.size(); ++i) {
    const auto& t = a.top[i];
    std::printf("  %2zu  %-32s from %10s  score %6u  votes %8u  confidence %.3f\n", i + 1,
                text_name(t.ref.name).c_str(), format_time(start_seconds(t.row.offset)).c_str(), t.row.score,
                t.row.votes, t.confidence);
  }
}

int run(const Options& o) {
  Problems problems("identify");
  ReferenceSet all;
  std::optional<tool::IndexedLibrary> indexed;
  // An empty result is no error: the block below then loads every reference instead.
  if (!o.library.empty() && !o.exhaustive) indexed = open_indexed(o.library);
  if (!indexed) {
    if (const int rc = load_references(o.library, o.refs, true, problems, all); rc != kExitOk) return rc;
  }
  // Stays empty when the index is in use, which is why the JSON takes its reference count from
  // indexed in that case.
  const ReferenceSet& set = all;
  if (!o.refs.empty() && set.meta.empty())
    std::fprintf(stderr, "vesk identify: none of the --ref paths gave a reference\n");

  std::optional<tool::RawLayout> raw;
  if (!o.raw.empty()) raw = tool::parse_raw_layout(o.raw).value();  // checked by the option
  std::vector<Answer> answers;
  std::size_t matched = 0;
  for (const auto& q : o.queries) {
    auto answer = answer_query(o, set, indexed ? &*indexed : nullptr, {q, q, nullptr, raw});
    if (!answer) {
      std::fprintf(stderr, "vesk: %s\n", answer.error().text.c_str());
      // Leaves at once, with no JSON document and no summary, since the fault lies in the library
      // and not in this query.
      return kExitDatabase;
    }
    Answer& a = answer.value();
    // The reason is reported here on stderr for both output forms, so print_text skips this
    // status.
    if (a.status == "unreadable") problems.report(q == "-" ? "standard input" : q, a.reason);
    matched += a.status == "match";
    if (!o.json) print_text(a, o.threshold);
    answers.push_back(std::move(a));
  }
  if (o.json)
    std::printf("%s\n",
                json_text(identify_json(indexed ? indexed->size() : set.meta.size(), o.threshold, answers)).c_str());
  problems.summary();
  // One match among many queries is enough for kExitOk. An unreadable query still hands
  // kExitBadInput to raise_exit, so it can show in the exit code beside a match.
  int rc = matched > 0 ? kExitOk : kExitNoMatch;
  if (problems.any()) raise_exit(rc, kExitBadInput);
  return rc;
}

}  // namespace

void register_identify(CLI::App& app, int& exit_code) {
  // Shared with the callback because CLI11 writes into these fields after this function has
  // returned.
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
  // Only a --search that was really typed conflicts with this flag; its default value does not
  // count as given.
  cmd->add_flag("--no-search", o->no_search, "Match the query only as it is")->excludes(range);
  cmd->callback([o, &exit_code] {
    require_references(o->library, o->refs);
    // Parsed here and not in run, so that a bad range is a usage error raised before any reference
    // is loaded.
    auto parsed = tool::parse_range(o->search_range, o->search);
    if (!parsed) throw CLI::ValidationError("--search", parsed.error().text);
    o->search = parsed.value();
    exit_code = run(*o);
  });
}

}  // namespace vesk::cli
