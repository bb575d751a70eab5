// SPDX-License-Identifier: MIT
// Matching a 10 s query against indexes of 60 s references: the band runs
// the index handle keeps, the band table rebuilt for every match, and the
// plain map of maps over the plain table. Argument: number of references.
//
// The references are signatures of the synthesised test signal. Computing
// thousands of them would take minutes, so past the first kSources each one
// is a distinct source signature shifted in time by a random number of
// windows (cyclically) and, every other round, reversed in time: the same
// density of peaks per band, and so the same number of votes, as real ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "peaks/peaks.hpp"
#include "plain/plain_index.hpp"
#include "plain/plain_match.hpp"
#include "reference/voices.hpp"
#include "table/compact_index.hpp"
#include "table/index.hpp"
#include "table/match.hpp"

namespace {

using vesk::peaks::Peak;
using vesk::peaks::Signature;

constexpr std::size_t kSources = 48;
constexpr std::size_t kRate = 44100;

struct Sources {
  std::vector<Signature> refs;  // kSources signatures of 60 s
  Signature query;              // 10 s cut from the middle of refs[kSources / 2]
};

const Sources& sources() {
  static const Sources s = [] {
    Sources out;
    for (std::size_t k = 0; k < kSources; ++k) {
      const auto samples = vesk::reference::voices_samples(1000 + k, 60 * kRate).value();
      out.refs.push_back(vesk::peaks::signature(samples, 1).value());
      if (k == kSources / 2) {
        const std::vector<std::int32_t> cut(samples.begin() + 25 * kRate, samples.begin() + 35 * kRate);
        out.query = vesk::peaks::signature(cut, 1).value();
      }
    }
    return out;
  }();
  return s;
}

Signature variant(const Signature& source, std::uint32_t shift, bool reversed) {
  Signature s;
  s.frames = source.frames;
  for (const Peak& p : source.peaks) {
    const std::uint32_t f = reversed ? source.frames - 1 - p.frame : p.frame;
    s.peaks.push_back(Peak{(f + shift) % source.frames, p.band});
  }
  std::sort(s.peaks.begin(), s.peaks.end());
  return s;
}

std::vector<Signature> references(std::size_t n) {
  const Sources& src = sources();
  std::mt19937_64 rng(n);
  std::vector<Signature> out;
  for (std::size_t r = 0; r < n; ++r) {
    const Signature& s = src.refs[r % kSources];
    const std::size_t round = r / kSources;
    if (round == 0) {
      out.push_back(s);
    } else {
      out.push_back(variant(s, static_cast<std::uint32_t>(rng() % s.frames), round % 2 == 1));
    }
  }
  return out;
}

double votes_of(const Signature& query, const vesk::table::Index& table) {
  double votes = 0;
  for (const Peak& p : query.peaks) votes += static_cast<double>(table.lists[p.band].size());
  return votes;
}

void count_votes(benchmark::State& state, double votes) {
  state.counters["votes"] = votes;
  state.counters["votes/s"] = benchmark::Counter(votes, benchmark::Counter::kIsIterationInvariantRate);
}

// What vesk_audio_match does now: vote over the runs kept in the handle.
void BM_MatchIndex(benchmark::State& state) {
  const Signature& query = sources().query;
  const std::vector<Signature> refs = references(static_cast<std::size_t>(state.range(0)));
  vesk::table::CompactIndex index;
  for (const Signature& s : refs) index.append(s);
  for (auto _ : state) benchmark::DoNotOptimize(index.match(query));
  count_votes(state, votes_of(query, vesk::table::build_index(refs)));
  state.counters["peaks"] = static_cast<double>(index.peak_count());
  state.counters["bytes/peak"] = static_cast<double>(index.memory_bytes()) / static_cast<double>(index.peak_count());
}

// The literal chain: the band table built from the signatures on every call.
void BM_MatchRebuild(benchmark::State& state) {
  const Signature& query = sources().query;
  const std::vector<Signature> refs = references(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const vesk::table::Index table = vesk::table::build_index(refs);
    benchmark::DoNotOptimize(vesk::table::match_signature(query, table));
  }
  count_votes(state, votes_of(query, vesk::table::build_index(refs)));
}

// The plain map of maps over the plain table, built once.
void BM_MatchPlain(benchmark::State& state) {
  const Signature& query = sources().query;
  const std::vector<Signature> refs = references(static_cast<std::size_t>(state.range(0)));
  const vesk::table::Index table = plain::build_index(refs);
  for (auto _ : state) benchmark::DoNotOptimize(plain::match_signature(query, table));
  count_votes(state, votes_of(query, table));
}

// Filing 1,000 references of 60 s, one append each; items/s are appends.
void BM_Append(benchmark::State& state) {
  const std::vector<Signature> refs = references(1000);
  for (auto _ : state) {
    vesk::table::CompactIndex index;
    for (const Signature& s : refs) index.append(s);
    benchmark::DoNotOptimize(index.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(refs.size()));
}

}  // namespace

BENCHMARK(BM_MatchIndex)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchRebuild)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchPlain)->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
