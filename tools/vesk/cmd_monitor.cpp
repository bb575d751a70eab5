// SPDX-License-Identifier: MIT
// vesk monitor: the timeline of a long recording against the library.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "exit_codes.hpp"

namespace vesk::cli {
namespace {

struct Options {
  std::string library;
  std::vector<std::string> refs;
  std::string recording;
  double threshold = tool::kMatchThreshold;
  bool json = false;
};

int run(const Options& o) {
  Problems problems("monitor");
  ReferenceSet set;
  if (const int rc = load_references(o.library, o.refs, true, problems, set); rc != kExitOk) return rc;
  auto fp = read_query(o.recording);
  if (!fp) {
    problems.report(o.recording == "-" ? "standard input" : o.recording, fp.error().text);
    return kExitBadInput;
  }
  const auto& rec = fp.value().signature;
  tool::DecisionOptions decision;
  decision.threshold = o.threshold;
  const auto segments = build_timeline(set, rec, decision);
  const double total = fp.value().info.seconds;
  if (o.json) {
    nlohmann::json j;
    json_name(j, "recording", o.recording);
    j.update({{"seconds", total}, {"windows", rec.frames}});
    auto& s = j["segments"] = nlohmann::json::array();
    for (const auto& g : segments) {
      const auto& m = set.meta[g.ref];
      nlohmann::json seg{{"from", window_seconds(g.begin)},
                         {"to", segment_end_seconds(g.end, rec.frames, total)},
                         {"from_time", format_time(window_seconds(g.begin))},
                         {"to_time", format_time(segment_end_seconds(g.end, rec.frames, total))}};
      json_name(seg, "reference", m.name);
      seg.update({{"id", m.id},
                  {"reference_from", window_seconds(std::int64_t{g.begin} - g.offset)},
                  {"reference_from_time", format_time(window_seconds(std::int64_t{g.begin} - g.offset))},
                  {"offset", g.offset},
                  {"confidence", g.confidence}});
      s.push_back(std::move(seg));
    }
    std::printf("%s\n", json_text(j).c_str());
  } else {
    std::printf("%s: %s, %zu segment(s) identified\n", text_name(o.recording).c_str(), format_time(total).c_str(),
                segments.size());
    std::uint32_t at = 0;
    const auto gap = [&](std::uint32_t until) {
      if (until > at)
        std::printf("  %10s - %10s  (nothing identified)\n", format_time(window_seconds(at)).c_str(),
                    format_time(window_seconds(until)).c_str());
    };
    for (const auto& g : segments) {
      gap(g.begin);
      std::printf("  %10s - %10s  %-32s from %10s  confidence %.2f\n", format_time(window_seconds(g.begin)).c_str(),
                  format_time(segment_end_seconds(g.end, rec.frames, total)).c_str(),
                  text_name(set.meta[g.ref].name).c_str(),
                  format_time(window_seconds(std::int64_t{g.begin} - g.offset)).c_str(), g.confidence);
      at = g.end;
    }
    if (rec.frames > at)
      std::printf("  %10s - %10s  (nothing identified)\n", format_time(window_seconds(at)).c_str(),
                  format_time(total).c_str());
  }
  problems.summary();
  int rc = segments.empty() ? kExitNoMatch : kExitOk;
  if (problems.any()) raise_exit(rc, kExitBadInput);
  return rc;
}

}  // namespace

void register_monitor(CLI::App& app, int& exit_code) {
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("monitor", "Print which reference plays when in a long recording");
  cmd->footer(
      "The recording is cut into 5 s slices every 1 s; consecutive slices that agree on a reference and\n"
      "its alignment merge, and the ends are then placed at the analysis window (46 ms) where the peaks\n"
      "stop agreeing. Exit code 0 when something was identified, 1 when nothing was.");
  add_reference_options(*cmd, o->library, o->refs);
  cmd->add_option("recording", o->recording, "The recording (- for a WAV stream on standard input)")->required();
  cmd->add_option("--threshold", o->threshold, "Confidence a slice needs to count (as for identify)")
      ->check(CLI::Range(0.0, 1000.0))
      ->capture_default_str();
  cmd->add_flag("--json", o->json, "Print one JSON document on stdout");
  cmd->callback([o, &exit_code] {
    require_references(o->library, o->refs);
    exit_code = run(*o);
  });
}

}  // namespace vesk::cli
