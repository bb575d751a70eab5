// SPDX-License-Identifier: MIT
// The scale benchmark's helper (bench/scale.sh).
//   fill DB N SEED      stores N signatures of 4-minute tracks at the peak
//                       density of real music straight into the library
//                       (no audio), one transaction each, as `library add`
//                       stores them
//   warm DB QUERY.WAV R [RESCORED [EXHAUSTIVE]]
//                       matches one query R times in one process through the
//                       candidate index (after one untimed match), then (unless EXHAUSTIVE is 0)
//                       exhaustively once, and prints CPU per query for each
//                       path and whether the rows agree; between the two it
//                       answers it R times as `vesk serve` and the Python
//                       Library do (candidates, rescoring and the decision,
//                       without the tempo search) and prints CPU per answer
//   stages DB QUERY.WAV R  CPU per query of each stage through the index alone:
//                       the ranked lookup, the candidates read, the whole match;
//                       and the postings the lookups read
//   stale DB            exits 0 when DB's index stands for it, else prints why
//                       not (another layout, no index) and exits 1
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "audio_file.hpp"
#include "ffi/index_builder.hpp"
#include "identify_query.hpp"
#include "library_db.hpp"
#include "peak_combinations.hpp"
#include "process_memory.hpp"
#include "reference_set.hpp"
#include "two_stage.hpp"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Peaks as the picker leaves them: at most one per band in any five windows.
// Bands are drawn with weights falling from low to high bands as in music, at
// 55 peaks per second overall (2.55 per window).
vesk::peaks::Signature synthetic(std::mt19937_64& rng, std::uint32_t frames) {
  constexpr std::size_t kBands = vesk::peaks::kBands;
  std::vector<double> rate(kBands);
  double sum = 0;
  for (std::size_t b = 0; b < kBands; ++b) sum += rate[b] = 1.0 / (1.0 + static_cast<double>(b) / 8.0);
  std::vector<std::uint32_t> next(kBands, 0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  vesk::peaks::Signature s;
  s.frames = frames;
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint16_t b = 0; b < kBands; ++b) {
      if (f < next[b]) continue;
      // Gaps of at least five windows with the band's share of the density.
      const double p = 2.55 * rate[b] / sum;
      if (u(rng) < p / (1.0 - 4.0 * p)) {
        s.peaks.push_back({f, b});
        next[b] = f + 5;
      }
    }
  }
  return s;
}

int fill(const std::string& path, long n, std::uint64_t seed) {
  auto db = vesk::tool::LibraryDb::open(path, true);
  if (!db) return std::fprintf(stderr, "%s\n", db.error().text.c_str()), 1;
  std::mt19937_64 rng(seed);
  const std::uint32_t frames = 240 * 44100 / 2048;
  for (long i = 0; i < n; ++i) {
    vesk::tool::Reference r;
    r.name = "synthetic-" + std::to_string(seed) + "-" + std::to_string(i);
    r.path = "/synthetic/" + r.name;
    r.format = "synthetic";
    r.source_rate = 44100;
    r.channels = 1;
    r.seconds = 240.0;
    r.hash = r.name;
    auto id = db.value().add(r, synthetic(rng, frames));
    if (!id) return std::fprintf(stderr, "%s\n", id.error().text.c_str()), 1;
  }
  return 0;
}

int warm(const std::string& path, const std::string& query, long repeats, std::size_t rescored, bool exhaustive) {
  vesk::tool::keep_freed_memory();  // as the HTTP service does
  auto fp = vesk::tool::fingerprint_file(query);
  if (!fp) return std::fprintf(stderr, "%s\n", fp.error().text.c_str()), 1;
  const double t0 = cpu_seconds();
  auto lib = vesk::tool::IndexedLibrary::open(path);
  if (!lib) return std::fprintf(stderr, "%s\n", lib.error().text.c_str()), 1;
  if (!lib.value().stale().empty()) return std::fprintf(stderr, "stale index: %s\n", lib.value().stale().c_str()), 1;
  const double opened = cpu_seconds();
  // A process that has answered before: one query, untimed, faults in its
  // pages and sizes the working storage.
  auto once = lib.value().match(fp.value().signature, {10, rescored});
  if (!once) return std::fprintf(stderr, "%s\n", once.error().text.c_str()), 1;
  const vesk::tool::RankedRows first = std::move(once).value();
  const double t1 = cpu_seconds();
  for (long i = 0; i < repeats; ++i) {
    auto r = lib.value().match(fp.value().signature, {10, rescored});
    if (!r) return std::fprintf(stderr, "%s\n", r.error().text.c_str()), 1;
  }
  const double t2 = cpu_seconds();
  // The whole answer, as a warm server gives it.
  double confidence = 0;
  for (long i = 0; i < repeats; ++i) {
    auto c = vesk::tool::candidate_set(lib.value(), fp.value().signature, rescored);
    if (!c) return std::fprintf(stderr, "%s\n", c.error().text.c_str()), 1;
    const auto refs = vesk::tool::query_references(c.value().set, c.value().whole);
    const vesk::tool::MonoSignal none = [] { return vesk::Result<std::vector<double>>(std::vector<double>{}); };
    const auto answer =
        vesk::tool::identify_query(fp.value().signature, none, refs, {vesk::tool::kMatchThreshold, false, {}});
    if (!answer.decision.ranked.empty()) confidence = answer.decision.ranked.front().confidence;
  }
  const double t2a = cpu_seconds();
  std::printf("open_ms %.3f warm_query_ms %.3f warm_answer_ms %.3f ", (opened - t0) * 1e3,
              (t2 - t1) * 1e3 / static_cast<double>(repeats), (t2a - t2) * 1e3 / static_cast<double>(repeats));
  if (exhaustive) {
    // The exhaustive path as `identify --exhaustive` takes it: load, file, match.
    auto all = lib.value().db().load();
    if (!all) return std::fprintf(stderr, "%s\n", all.error().text.c_str()), 1;
    IndexBuilder builder;
    std::vector<std::int64_t> ids;
    for (auto& [ref, sig] : all.value()) {
      ids.push_back(ref.id);
      (void)vesk::ffi::index_append(builder, sig);
    }
    const double t3 = cpu_seconds();
    const auto rows = vesk::ffi::index_match(builder, fp.value().signature);
    const double t4 = cpu_seconds();
    const bool same_top = !rows.empty() && !first.rows.empty() && ids[rows[0].id] == first.refs[first.rows[0].ref].id &&
                          rows[0].score == first.rows[0].score && rows[0].offset == first.rows[0].offset;
    std::printf("exhaustive_load_ms %.1f exhaustive_match_ms %.2f same_top %d ", (t3 - t2a) * 1e3, (t4 - t3) * 1e3,
                same_top ? 1 : 0);
  } else {
    std::printf("exhaustive_load_ms - exhaustive_match_ms - same_top - ");
  }
  std::printf("query_peaks %zu top_score %u confidence %.3f\n", fp.value().signature.peaks.size(),
              first.rows.empty() ? 0u : first.rows[0].score, confidence);
  return 0;
}

int stages(const std::string& path, const std::string& query, long repeats) {
  auto fp = vesk::tool::fingerprint_file(query);
  if (!fp) return std::fprintf(stderr, "%s\n", fp.error().text.c_str()), 1;
  auto lib = vesk::tool::IndexedLibrary::open(path);
  if (!lib) return std::fprintf(stderr, "%s\n", lib.error().text.c_str()), 1;
  const auto& q = fp.value().signature;
  const auto combos = vesk::tool::peak_combinations(q);
  double t = cpu_seconds();
  auto per_query = [&](double& since) {
    const double now = cpu_seconds(), ms = (now - since) * 1e3 / static_cast<double>(repeats);
    since = now;
    return ms;
  };
  std::size_t hits = 0;
  std::uint64_t postings = 0;  // read by the lookups: every combination's, the rarest of a long query's
  {
    const auto counts = lib.value().index().posting_counts(combos).value();
    for (const std::size_t i : vesk::tool::CandidateIndex::rarest(counts, vesk::tool::CandidateIndex::kProbes))
      postings += counts[i];
  }
  for (long i = 0; i < repeats; ++i) hits = lib.value().index().candidates(combos).value().size();
  const double lookup = per_query(t);
  for (long i = 0; i < repeats; ++i) (void)lib.value().candidates(q, 16).value();
  const double read = per_query(t);
  for (long i = 0; i < repeats; ++i) (void)lib.value().match(q, {10, 16}).value();
  const double match = per_query(t);
  std::printf("combinations %zu postings %llu references_hit %zu lookup_ms %.3f candidates_ms %.3f match_ms %.3f\n",
              combos.size(), static_cast<unsigned long long>(postings), hits, lookup, read, match);
  return 0;
}

int stale(const std::string& path) {
  auto lib = vesk::tool::IndexedLibrary::open(path);
  if (!lib) return std::printf("%s\n", lib.error().text.c_str()), 1;
  if (!lib.value().stale().empty()) return std::printf("%s\n", lib.value().stale().c_str()), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "fill" && argc == 5) return fill(argv[2], std::atol(argv[3]), std::strtoull(argv[4], nullptr, 10));
  if (cmd == "warm" && argc >= 5 && argc <= 7)
    return warm(argv[2], argv[3], std::atol(argv[4]), argc >= 6 ? std::strtoul(argv[5], nullptr, 10) : 16,
                argc < 7 || std::string(argv[6]) != "0");
  if (cmd == "stages" && argc == 5) return stages(argv[2], argv[3], std::atol(argv[4]));
  if (cmd == "stale" && argc == 3) return stale(argv[2]);
  std::fprintf(
      stderr,
      "usage: vesk_scale_tool fill DB N SEED | warm DB QUERY.WAV REPEATS [RESCORED [EXHAUSTIVE]] | stages DB QUERY.WAV "
      "REPEATS | stale DB\n");
  return 2;
}
