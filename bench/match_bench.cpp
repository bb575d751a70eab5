// SPDX-License-Identifier: MIT
// Offset voting on a large band table: the library's flat vote table against
// the plain map of maps. Arguments: number of references, windows each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "peaks/peaks.hpp"
#include "plain/plain_match.hpp"
#include "table/index.hpp"
#include "table/match.hpp"

namespace {

using vesk::peaks::Peak;
using vesk::peaks::Signature;

// About six peaks per window in distinct bands, like a busy music signature.
Signature random_signature(std::mt19937_64& rng, std::uint32_t windows) {
  Signature s;
  std::uniform_int_distribution<std::uint16_t> band(0, 58);
  for (std::uint32_t f = 0; f < windows; ++f) {
    std::vector<std::uint16_t> bands(6);
    for (auto& b : bands) b = band(rng);
    std::sort(bands.begin(), bands.end());
    bands.erase(std::unique(bands.begin(), bands.end()), bands.end());
    for (const std::uint16_t b : bands) s.peaks.push_back(Peak{f, b});
  }
  s.frames = windows;
  return s;
}

struct Workload {
  Signature query;
  vesk::table::Index index;
  double votes = 0;
};

Workload workload(std::int64_t references, std::int64_t windows) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(references * 1000003 + windows));
  std::vector<Signature> refs;
  for (std::int64_t r = 0; r < references; ++r)
    refs.push_back(random_signature(rng, static_cast<std::uint32_t>(windows)));
  Workload w;
  // Ten seconds of query, cut from the middle of one reference.
  const Signature& source = refs[refs.size() / 2];
  const std::uint32_t from = static_cast<std::uint32_t>(windows) / 3;
  for (const Peak& p : source.peaks) {
    if (p.frame >= from && p.frame < from + 215) w.query.peaks.push_back(Peak{p.frame - from, p.band});
  }
  w.query.frames = 215;
  w.index = vesk::table::build_index(refs);
  for (const Peak& p : w.query.peaks) w.votes += static_cast<double>(w.index.lists[p.band].size());
  return w;
}

template <bool Flat>
void vote(benchmark::State& state) {
  const Workload w = workload(state.range(0), state.range(1));
  for (auto _ : state) {
    auto ranked = Flat ? vesk::table::match_signature(w.query, w.index) : plain::match_signature(w.query, w.index);
    benchmark::DoNotOptimize(ranked.data());
  }
  state.counters["votes"] = w.votes;
  state.counters["votes/s"] = benchmark::Counter(w.votes, benchmark::Counter::kIsIterationInvariantRate);
}

// Long references, and many short ones that each get a few votes.
#define VESK_SHAPES Args({200, 4000})->Args({40000, 20})->Unit(benchmark::kMillisecond)

// Rebuilding the band table, which every match call does.
void BM_BuildIndex(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::vector<Signature> refs;
  for (std::int64_t r = 0; r < state.range(0); ++r) {
    refs.push_back(random_signature(rng, static_cast<std::uint32_t>(state.range(1))));
  }
  for (auto _ : state) benchmark::DoNotOptimize(vesk::table::build_index(refs));
}
BENCHMARK(BM_BuildIndex)->VESK_SHAPES;

void BM_FlatVoteTable(benchmark::State& state) { vote<true>(state); }
void BM_PlainMapVoteTable(benchmark::State& state) { vote<false>(state); }

BENCHMARK(BM_FlatVoteTable)->VESK_SHAPES;
BENCHMARK(BM_PlainMapVoteTable)->VESK_SHAPES;

}  // namespace

BENCHMARK_MAIN();
