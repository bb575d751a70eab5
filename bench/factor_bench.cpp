// SPDX-License-Identifier: MIT
// What the tempo, speed and pitch search finds and what it costs.
//
//   vesk_factor_bench REFS QUERIES [--pad N] [--pad-seconds S] [--no-search]
//
// REFS lists reference audio files, one a line. QUERIES is tab-separated:
// query file, line number (0-based) of its reference in REFS or -1 for a
// query from outside the library, its start in the reference in seconds, and
// a condition name. --pad N fills the index up to N references of S seconds
// (default 240) with decoys made of the real references' peaks, reversed in
// time and shifted, so that the band densities and the vote counts are those
// of real music while none of them is the answer.
//
// Prints one line per query and, per condition, how often the plain match
// and the search put the right reference first with its start within 0.1 s,
// how often the right reference reached the search's shortlist, and the CPU
// time per query (all threads) of the plain match and of the search.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio_file.hpp"
#include "confidence.hpp"
#include "factor_search.hpp"
#include "sharded_index.hpp"

namespace {

using vesk::peaks::Peak;
using vesk::peaks::Signature;
using namespace vesk::tool;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A decoy of `frames` windows: real references' peaks, each one reversed in
// time and laid one after another from a random one on.
Signature decoy(const std::vector<Signature>& real, std::uint32_t frames, std::mt19937_64& rng) {
  Signature s;
  s.frames = frames;
  std::uint32_t at = 0;
  std::size_t r = rng() % real.size();
  while (at < frames) {
    const Signature& src = real[r++ % real.size()];
    for (auto it = src.peaks.rbegin(); it != src.peaks.rend(); ++it) {
      const std::uint32_t f = at + (src.frames - 1 - it->frame);
      if (f < frames) s.peaks.push_back(Peak{f, it->band});
    }
    at += std::max<std::uint32_t>(src.frames, 1);
  }
  std::sort(s.peaks.begin(), s.peaks.end());
  return s;
}

struct Query {
  std::string path, condition;
  long ref;
  double start;
};

struct Tally {
  int n = 0, plain_right = 0, search_right = 0, listed = 0;
  int plain_accepted = 0, search_accepted = 0, plain_false = 0, search_false = 0;
  double plain_cpu = 0, search_cpu = 0, search_cpu_max = 0;
};

bool right(const std::vector<Row>& rows, long ref, double start) {
  if (rows.empty() || ref < 0 || rows.front().ref != static_cast<std::uint64_t>(ref)) return false;
  const double seconds = -static_cast<double>(rows.front().offset) * 2048.0 / 44100.0;
  return std::fabs(seconds - start) <= 0.1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vesk_factor_bench REFS QUERIES [--pad N] [--pad-seconds S] [--no-search]\n");
    return 2;
  }
  std::size_t pad = 0;
  double pad_seconds = 240;
  bool searching = true;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pad" && i + 1 < argc) {
      pad = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--pad-seconds" && i + 1 < argc) {
      pad_seconds = std::strtod(argv[++i], nullptr);
    } else if (a == "--no-search") {
      searching = false;
    } else {
      std::fprintf(stderr, "vesk_factor_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }

  std::vector<Signature> sigs;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto fp = fingerprint_file(line);
      // An unreadable track keeps its place (queries name references by
      // line) but holds no peaks.
      if (!fp) {
        std::fprintf(stderr, "%s: %s; left empty\n", line.c_str(), fp.error().text.c_str());
        sigs.emplace_back();
        continue;
      }
      sigs.push_back(std::move(fp.value().signature));
    }
  }
  const std::size_t real = sigs.size();
  std::mt19937_64 rng(15);
  std::vector<Signature> from;
  for (const Signature& s : sigs) {
    if (s.frames > 0) from.push_back(s);
  }
  const auto decoy_frames = static_cast<std::uint32_t>(pad_seconds * 44100.0 / 2048.0);
  while (sigs.size() < pad) {
    sigs.push_back(decoy(from, decoy_frames, rng));
  }
  ShardedIndex index(0);
  std::uint64_t peaks = 0;
  for (const Signature& s : sigs) {
    peaks += s.peaks.size();
    index.add(s);
  }
  std::printf("index: %zu references (%zu real), %llu peaks\n", sigs.size(), real,
              static_cast<unsigned long long>(peaks));

  std::vector<Query> queries;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      Query q;
      std::string ref, start;
      if (std::getline(f, q.path, '\t') && std::getline(f, ref, '\t') && std::getline(f, start, '\t') &&
          std::getline(f, q.condition)) {
        q.ref = std::strtol(ref.c_str(), nullptr, 10);
        q.start = std::strtod(start.c_str(), nullptr);
        queries.push_back(q);
      }
    }
  }

  const MatchAll match_all = [&](const Signature& s) { return index.match(s); };
  const SignatureOf signature_of = [&](std::uint64_t ref) -> const Signature& { return sigs[ref]; };
  LibraryStats lib;
  lib.references = sigs.size();
  for (const auto& s : sigs) lib.windows += s.frames;
  // The tool's decision on a ranking of `query`, one of `tries` matched.
  const auto accepted = [&](const Signature& query, const std::vector<Row>& rows, std::uint32_t tries) {
    std::vector<Candidate> top;
    for (std::size_t i = 0; i < rows.size() && i < kDecisionRows; ++i)
      top.push_back(
          {rows[i].ref, static_cast<std::int64_t>(rows[i].ref), rows[i].offset, rows[i].score, rows[i].votes});
    DecisionOptions o;
    o.tries = std::max(1u, tries);
    return decide(query, top, signature_of, lib, o).match;
  };
  std::map<std::string, Tally> by;
  for (const Query& q : queries) {
    auto audio = read_audio(q.path);
    if (!audio) {
      std::fprintf(stderr, "%s: %s\n", q.path.c_str(), audio.error().text.c_str());
      return 1;
    }
    Tally& t = by[q.condition];
    ++t.n;
    double c0 = cpu_seconds();
    auto sig = vesk::peaks::signature(audio.value().samples, audio.value().info.channels);
    if (!sig) return 1;
    const std::vector<Row> rows = index.match(sig.value());
    double c1 = cpu_seconds();
    t.plain_cpu += c1 - c0;
    // As vesk identify decides: the plain ranking first, the search only
    // after a plain no-match.
    const bool plain_yes = accepted(sig.value(), rows, 1);
    const bool plain_ok = right(rows, q.ref, q.start);
    t.plain_right += plain_ok;
    t.plain_accepted += plain_yes && plain_ok;
    t.plain_false += plain_yes && !plain_ok;
    bool search_ok = plain_ok, search_yes = plain_yes, search_yes_ok = plain_yes && plain_ok;
    std::string found = "plain";
    if (searching) {
      c0 = cpu_seconds();
      const auto mono = mono_of(audio.value().samples, audio.value().info.channels);
      auto res = search(mono, sig.value(), rows, match_all, signature_of);
      c1 = cpu_seconds();
      if (!res) {
        std::fprintf(stderr, "%s: %s\n", q.path.c_str(), res.error().text.c_str());
        return 1;
      }
      t.search_cpu += c1 - c0;
      t.search_cpu_max = std::max(t.search_cpu_max, c1 - c0);
      bool listed = false;
      for (const FactorFound& f : res.value().found) {
        for (const Row& r : f.rows) listed = listed || (q.ref >= 0 && r.ref == static_cast<std::uint64_t>(q.ref));
      }
      t.listed += listed;
      if (!res.value().found.empty()) {
        // The best-scoring transformed query, right or not, against the plain.
        const FactorFound& best = res.value().found.front();
        if (rows.empty() || best.rows.front().score > rows.front().score) search_ok = right(best.rows, q.ref, q.start);
        char buf[128];
        const Row& r = best.rows.front();
        std::snprintf(buf, sizeof buf, "%s %.3f: ref %llu at %.2f s, score %u", kind_name(best.kind), best.factor,
                      static_cast<unsigned long long>(r.ref), -static_cast<double>(r.offset) * 2048.0 / 44100.0,
                      r.score);
        found = buf;
      }
      c0 = cpu_seconds();
      if (plain_yes) {
        // As identify does: the answer's reference alone at the tempo factors.
        auto tempo = search_tempo(sig.value(), rows.front().ref, signature_of);
        if (tempo && !tempo.value().found.empty() && improves(tempo.value().found.front(), rows)) {
          std::vector<Row> merged = tempo.value().found.front().rows;
          merged.insert(merged.end(), rows.begin() + 1, rows.end());
          if (accepted(tempo.value().found.front().query, merged, tempo.value().tries))
            search_yes_ok = right(merged, q.ref, q.start);
        }
      } else {
        const FactorFound* f = first_accepted(res.value(), [&](const FactorFound& v, std::uint32_t) {
          return accepted(v.query, v.rows, res.value().tries);
        });
        search_yes = f != nullptr;
        search_yes_ok = search_yes && right(f->rows, q.ref, q.start);
      }
    }
    if (searching) {
      const double extra = cpu_seconds() - c0;
      t.search_cpu += extra;
    }
    t.search_right += search_ok;
    t.search_accepted += search_yes_ok;
    t.search_false += search_yes && !search_yes_ok;
    std::printf("%-14s %-60s plain %-5s%s search %-5s%s (%s)\n", q.condition.c_str(), q.path.c_str(),
                plain_ok ? "right" : "wrong", plain_yes ? " accepted" : "", search_ok ? "right" : "wrong",
                search_yes ? " accepted" : "", found.c_str());
  }
  std::printf(
      "\nfirst: right reference ranked first with its start within 0.1 s; accepted: so and the decision\n"
      "accepts it; false: the decision accepts a wrong answer; listed: the right reference reached the\n"
      "search's shortlist\n\n");
  std::printf("%-15s %4s | %14s %14s %14s | %14s %14s %14s %7s | %9s %9s %9s\n", "condition", "n", "plain first",
              "plain accepted", "plain false", "search first", "search accept", "search false", "listed", "plain ms",
              "search ms", "max ms");
  for (const auto& [name, t] : by) {
    std::printf("%-15s %4d | %14d %14d %14d | %14d %14d %14d %7d | %9.1f %9.1f %9.1f\n", name.c_str(), t.n,
                t.plain_right, t.plain_accepted, t.plain_false, t.search_right, t.search_accepted, t.search_false,
                t.listed, 1e3 * t.plain_cpu / t.n, 1e3 * t.search_cpu / t.n, 1e3 * t.search_cpu_max);
  }
  return 0;
}
