// SPDX-License-Identifier: MIT
// vesk monitor: the timeline of a long recording against the library.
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
#include "identify_answer.hpp"
#include "indexed_timeline.hpp"

namespace vesk::cli {
namespace {

struct Options {
  std::string library;
  std::vector<std::string> refs;
  std::string recording;
  std::string raw;
  double threshold = tool::kMatchThreshold;
  bool json = false;
  bool follow = false;
  bool exhaustive = false;
};

// Where the references of a run come from: the library through its
// candidate index (monitor), or every reference loaded (set).
struct Source {
  // Filled only when `monitor` is null. With the index in use it stays empty, so nothing may read
  // `set.meta` directly; go through `meta()`.
  ReferenceSet set;
  // Not owned: it points into the optional held by `run`, which outlives the follow sink and the
  // printing.
  tool::IndexedMonitor* monitor = nullptr;
  // The number is handed to the monitor's own lookup in one mode and is a position in `set.meta`
  // in the other, so a ref only makes sense to the Source whose matching produced it.
  const tool::Reference& meta(std::uint64_t ref) const {
    return monitor != nullptr ? monitor->reference(static_cast<std::int64_t>(ref)) : set.meta[ref];
  }
};

// The live timeline: the recording is fingerprinted as it arrives, each
// 5 s slice is matched as soon as its peaks are final, and a playing's line
// is printed (and flushed) the moment its first confident slice is seen. A
// later slice of the same playing continues it whatever the gap, as in the
// final timeline, until a slice names another reference or alignment.
// Only the peaks of the slices still to match are kept, so memory stays
// flat however long the stream runs.
class FollowSink final : public tool::AudioSink {
 public:
  FollowSink(Source& src, const Options& o) : src_(src), o_(o) {}

  Result<bool> begin(const tool::AudioInfo& info) override { return sig_.begin(info); }

  bool samples(const std::int32_t* data, std::size_t frames) override {
    sig_.samples(data, frames);
    // Slices are tried after each block, since any block may make more peaks final; a block that
    // completes no slice prints nothing.
    take();
    return true;
  }

  // Matches what is left once the stream has ended.
  Result<peaks::Signature> finish() {
    // Flushes the fingerprinter first, hands its last peaks on with `end` set, then runs the slice
    // loop once more. The returned result covers only the fingerprinting; a library failure met
    // here shows in `failure()`, so the caller has to look at both.
    Result<peaks::Signature> rest = sig_.finish();
    if (!rest) return rest;
    arrived(rest.value().peaks, rest.value().frames, true);
    take();
    return rest;
  }
  std::size_t segments() const { return segments_; }
  const std::string& failure() const { return failure_; }

 private:
  void take() {
    if (peaks::IncrementalSignature* s = sig_.stream())
      arrived(s->take_final_peaks(), static_cast<std::uint32_t>(s->final_windows()), false);
    // A slice is matched only when all of its windows lie below `ready`. Were a slice 100 windows
    // long, the one at 0 would wait at ready = 99 and run at ready = 100. With the index, the
    // monitor says how far it can be asked, which need not be `final_`.
    const std::uint32_t ready = src_.monitor != nullptr ? src_.monitor->sightable() : final_;
    while (failure_.empty() && next_ + tool::kSliceWindows <= ready) {
      match(next_);
      next_ += tool::kSliceHop;
    }
    // Peaks before the next slice are no longer needed.
    if (src_.monitor != nullptr) {
      src_.monitor->forget_before(next_);
      return;
    }
    auto& pk = recent_.peaks;
    // Drops the leading run of peaks, which relies on their being in frame order: with next_ = 20
    // and frames 5, 12, 20, 31, the first two go. If no peak reaches `next_`, the whole vector is
    // emptied.
    pk.erase(pk.begin(), std::find_if(pk.begin(), pk.end(), [this](const peaks::Peak& p) { return p.frame >= next_; }));
  }

  // Final peaks of the windows before `final`; `end` when the stream ended.
  void arrived(const std::vector<peaks::Peak>& fresh, std::uint32_t final, bool end) {
    // The maximum keeps the count from ever moving backwards, whatever the end of the stream
    // reports.
    final_ = std::max(final_, final);
    if (src_.monitor == nullptr) {
      for (const auto& p : fresh) recent_.peaks.push_back(p);
      // Counted from the start of the stream, not from the oldest peak kept: erasing peaks does
      // not renumber the rest, so slices are still cut at absolute windows.
      recent_.frames = final_;
      return;
    }
    if (!failure_.empty()) return;
    Result<bool> r = src_.monitor->add(fresh, final_);
    // The monitor is closed only after the last peaks went in without error, so the first failure
    // is the one kept.
    if (r && end) r = src_.monitor->finish();
    if (!r) failure_ = r.error().text;
  }

  // Matches one slice and either extends the live playing or starts and prints a new one. A slice
  // without a confident match returns early and leaves `live_` alone, which is how a playing
  // survives a gap.
  void match(std::uint32_t start) {
    tool::Sighting seen{};
    if (src_.monitor != nullptr) {
      // Two layers: an error means the library could not be read and stops matching, while an
      // empty value just means that nothing was recognised in this slice.
      auto s = src_.monitor->sight(start);
      if (!s) {
        failure_ = s.error().text;
        return;
      }
      if (!s.value()) return;
      seen = *s.value();
    } else {
      const auto q = tool::slice(recent_, start, tool::kSliceWindows);
      const auto rows = src_.set.index.match(q);
      if (rows.empty()) return;
      tool::DecisionOptions decision;
      decision.threshold = o_.threshold;
      const auto d = decide(src_.set, q, rows, decision);
      if (!d.match) return;
      // The decision's offset is relative to the slice, so adding `start` makes it relative to the
      // recording. With start = 200 and a slice offset of -150 the stored offset is 50, and every
      // later slice of the same playing should give about 50 too.
      seen = {start, d.ranked.front().row.ref, d.offset + start, d.confidence};
    }
    const double c = seen.confidence;
    const std::int64_t offset = seen.offset;
    const tool::Segment piece{seen.ref, offset, start, start + tool::kSliceWindows, c, 1};
    // Only the last printed playing is compared. A, then B, then A again therefore gives three
    // lines, even when both A parts share an alignment.
    if (live_ && tool::same_playing(*live_, seen.ref, offset)) {
      tool::absorb(*live_, piece);
      return;
    }
    live_ = piece;
    ++segments_;
    const auto& m = src_.meta(seen.ref);
    const double from = window_seconds(start);
    // Offset is the recording window minus the reference window, so this recovers the place in the
    // reference: start 200 with offset 50 gives window 150. It is negative when the slice begins
    // before the reference does, as with start 40 and offset 60.
    const double ref_from = window_seconds(std::int64_t{start} - offset);
    if (o_.json) {
      nlohmann::json j{{"from", from}, {"from_time", format_time(from)}};
      json_name(j, "reference", m.name);
      j.update({{"id", m.id},
                {"reference_from", ref_from},
                {"reference_from_time", format_time(ref_from)},
                {"offset", offset},
                {"confidence", c}});
      std::printf("%s\n", json_text(j, -1).c_str());
    } else {
      std::printf("  %10s  %-32s from %10s  confidence %.2f\n", format_time(from).c_str(), text_name(m.name).c_str(),
                  format_time(ref_from).c_str(), c);
    }
    // Output to a pipe or file is normally held in a buffer, and a reader would otherwise not see
    // the line until much later.
    std::fflush(stdout);
  }

  // Both references belong to the caller and must outlive the sink.
  Source& src_;
  const Options& o_;
  tool::SignatureSink sig_;
  peaks::Signature recent_;            // without the index: final peaks from window next_ on
  std::uint32_t final_ = 0;            // windows final so far
  std::uint32_t next_ = 0;             // start of the next slice to match
  std::optional<tool::Segment> live_;  // the playing last printed
  std::size_t segments_ = 0;
  std::string failure_;  // a library read that failed; matching stops
};

int run_follow(const Options& o, Source& src, Problems& problems) {
  FollowSink sink(src, o);
  std::optional<tool::RawLayout> raw;
  if (!o.raw.empty()) raw = tool::parse_raw_layout(o.raw).value();
  // Drives the sink for the whole input, so segment lines are printed during this call. If
  // decoding then fails, the lines already printed stand, but the command reports bad input and
  // skips the final slices.
  Result<tool::AudioInfo> info = decode_input(o.recording, raw, sink);
  const std::string name = o.recording == "-" ? "standard input" : o.recording;
  if (!info) {
    problems.report(name, info.error().text);
    return kExitBadInput;
  }
  if (!info.value().warning.empty())
    std::fprintf(stderr, "vesk monitor: %s: warning: %s\n", text_name(name).c_str(), info.value().warning.c_str());
  // Has to come before the failure test, because matching the last slices can itself fail. A
  // library failure is then reported ahead of a fingerprinting one.
  Result<peaks::Signature> rest = sink.finish();
  if (!sink.failure().empty()) {
    std::fprintf(stderr, "vesk: %s\n", text_name(sink.failure()).c_str());
    return kExitDatabase;
  }
  if (!rest) {
    problems.report(name, rest.error().text);
    return kExitBadInput;
  }
  problems.summary();
  int rc = sink.segments() == 0 ? kExitNoMatch : kExitOk;
  if (problems.any()) raise_exit(rc, kExitBadInput);
  return rc;
}

int run(const Options& o) {
  Problems problems("monitor");
  tool::DecisionOptions decision;
  decision.threshold = o.threshold;
  Source src;
  std::optional<tool::IndexedLibrary> indexed;
  // Declared after `indexed`, on which it is opened, so that it is destroyed first.
  std::optional<tool::IndexedMonitor> monitor;
  // Stays empty for references given without a library and for --exhaustive, and may come back
  // empty from the call as well; each of these cases falls through to loading every reference.
  if (!o.library.empty() && !o.exhaustive) indexed = open_indexed(o.library, "monitor");
  if (indexed) {
    auto m = tool::IndexedMonitor::open(*indexed, decision);
    if (!m) {
      std::fprintf(stderr, "vesk: %s\n", text_name(m.error().text).c_str());
      return kExitDatabase;
    }
    monitor.emplace(std::move(m).value());
    // Taken only once the monitor sits in its final place; moving or re-emplacing the optional
    // after this would break the pointer's target.
    src.monitor = &*monitor;
  } else if (const int rc = load_references(o.library, o.refs, true, problems, src.set); rc != kExitOk) {
    return rc;
  }
  // Branches off before `read_query`, which needs the recording to end before it returns.
  if (o.follow) return run_follow(o, src, problems);
  std::optional<tool::RawLayout> raw;
  if (!o.raw.empty()) raw = tool::parse_raw_layout(o.raw).value();
  auto fp = read_query(o.recording, raw);
  if (!fp) {
    problems.report(o.recording == "-" ? "standard input" : o.recording, fp.error().text);
    return kExitBadInput;
  }
  const auto& rec = fp.value().signature;
  std::vector<tool::Segment> segments;
  if (monitor) {
    auto found = tool::indexed_timeline(*monitor, rec);
    if (!found) {
      std::fprintf(stderr, "vesk: %s\n", text_name(found.error().text).c_str());
      return kExitDatabase;
    }
    segments = std::move(found).value();
  } else {
    segments = build_timeline(src.set, rec, decision);
  }
  const double total = fp.value().info.seconds;
  if (o.json) {
    nlohmann::json j;
    json_name(j, "recording", o.recording);
    j.update({{"seconds", total}, {"windows", rec.frames}});
    // Created as an array up front, so a recording with no match still prints an empty `segments`
    // list.
    auto& s = j["segments"] = nlohmann::json::array();
    for (const auto& g : segments) {
      const auto& m = src.meta(g.ref);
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
    // End of the last segment printed. With segments 100-300 and 300-500 in 600 windows, a gap
    // line covers 0-100, none falls between the two, and the last runs from 500 to the end.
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
                  text_name(src.meta(g.ref).name).c_str(),
                  format_time(window_seconds(std::int64_t{g.begin} - g.offset)).c_str(), g.confidence);
      at = g.end;
    }
    // Not done through `gap`, because the closing line ends at the recording's real duration
    // instead of at a window boundary.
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
  // Shared with the callback below: the parser writes into these fields after this function has
  // returned, so they must live as long as the subcommand does.
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("monitor", "Print which reference plays when in a long recording");
  cmd->footer(
      "The recording is cut into 5 s slices every 1 s; consecutive slices that agree on a reference and\n"
      "its alignment merge, the ends are then placed at the analysis window (46 ms) where the peaks stop\n"
      "agreeing, and the pieces of one playing (same reference and alignment, nothing else identified\n"
      "between them) are one segment whatever the gap. Exit code 0 when something was identified, 1 when\n"
      "nothing was.");
  add_reference_options(*cmd, o->library, o->refs);
  cmd->add_option("recording", o->recording, "The recording (- for standard input: any format, read as it comes)")
      ->required();
  cmd->add_option("--threshold", o->threshold, "Confidence a slice needs to count (as for identify)")
      ->check(CLI::Range(0.0, 1000.0))
      ->capture_default_str();
  cmd->add_flag("--json", o->json, "Print one JSON document on stdout (with --follow: one JSON line per segment)");
  cmd->add_flag("--follow", o->follow,
                "Print each segment as soon as it is confirmed, while the recording is still arriving "
                "(a stream that does not end); about 7 s after a track starts");
  cmd->add_flag("--exhaustive", o->exhaustive,
                "Match every slice against every reference instead of through the library's candidate index "
                "(the slower path the index is checked against)");
  add_raw_option(*cmd, o->raw);
  cmd->callback([o, &exit_code] {
    require_references(o->library, o->refs);
    exit_code = run(*o);
  });
}

}  // namespace vesk::cli
