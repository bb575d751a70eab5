// SPDX-License-Identifier: MIT
// How selective and how robust a peak combination rule is, measured on a
// stored library: every stored signature's combinations are filed in memory
// by the rule, then each query (a WAV file named after the track it was cut
// from) looks up its rarest combinations as the candidate index does, and
// the study prints, per kind of query, how often the right reference is
// among the rescored candidates and how many postings the lookups read.
//
//   rule_study DB QUERIES.txt RULE...
// QUERIES.txt: lines "PATH NAME KIND" (NAME the stored reference's name).
// RULE: PEAKS:PARTNERS:REACH:KEEP_IN:PROBES[:BUDGET[:CAP]], e.g. 3:3:31:2:256.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio_file.hpp"
#include "candidate_index.hpp"
#include "library_db.hpp"
#include "peak_combinations.hpp"

namespace {

struct Rule {
  std::uint32_t peaks, partners, reach, keep_in;
  std::size_t probes;
  std::size_t budget;  // postings read at most (0: no limit); the rarest probe is always read
  std::size_t cap;     // combinations with more postings are not probed (0: no limit)
};

// (hash << 32 | window) of each combination of `sig` by the rule.
void combos(const vesk::peaks::Signature& sig, const Rule& r, std::vector<std::uint64_t>& out) {
  out.clear();
  for (const auto& c : vesk::tool::peak_combinations(sig, {r.peaks, r.partners, r.reach, r.keep_in}))
    out.push_back(std::uint64_t{c.hash} << 32 | c.window);
}

Rule parse(const std::string& s) {
  Rule r{};
  std::sscanf(s.c_str(), "%u:%u:%u:%u:%zu:%zu:%zu", &r.peaks, &r.partners, &r.reach, &r.keep_in, &r.probes, &r.budget,
              &r.cap);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return std::fprintf(stderr, "usage: rule_study DB QUERIES.txt RULE...\n"), 2;
  auto db = vesk::tool::LibraryDb::open(argv[1], vesk::tool::Access::ReadOnly);
  if (!db) return std::fprintf(stderr, "%s\n", db.error().text.c_str()), 1;
  auto all = db.value().load();
  if (!all) return std::fprintf(stderr, "%s\n", all.error().text.c_str()), 1;
  std::map<std::string, std::uint32_t> by_name;
  for (std::size_t i = 0; i < all.value().size(); ++i)
    by_name[all.value()[i].first.name] = static_cast<std::uint32_t>(i);

  struct Query {
    std::string path, kind;
    std::uint32_t ref;
    vesk::peaks::Signature sig;
  };
  std::vector<Query> queries;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    Query q;
    std::string name;
    ls >> q.path >> name >> q.kind;
    if (!by_name.count(name)) continue;
    q.ref = by_name[name];
    auto fp = vesk::tool::fingerprint_file(q.path);
    if (!fp || fp.value().signature.frames < 100) continue;
    q.sig = std::move(fp.value().signature);
    queries.push_back(std::move(q));
  }
  std::fprintf(stderr, "%zu references, %zu queries\n", all.value().size(), queries.size());

  for (int a = 3; a < argc; ++a) {
    const Rule rule = parse(argv[a]);
    // (hash << 32 | ref << 13 | window), sorted.
    std::vector<std::uint64_t> filed, c;
    double peaks = 0;
    for (std::size_t i = 0; i < all.value().size(); ++i) {
      peaks += static_cast<double>(all.value()[i].second.peaks.size());
      combos(all.value()[i].second, rule, c);
      for (std::uint64_t x : c) filed.push_back(x >> 32 << 32 | std::uint64_t(i) << 13 | (x & 0x1fff));
    }
    std::sort(filed.begin(), filed.end());
    struct Tally {
      std::size_t n = 0, top1 = 0, top16 = 0;
      double hits = 0;
    };
    std::map<std::string, Tally> tally;
    std::vector<std::uint64_t> hits;
    for (const Query& q : queries) {
      combos(q.sig, rule, c);
      std::vector<std::pair<std::size_t, std::size_t>> ranges;  // (count, combo)
      std::vector<std::pair<std::size_t, std::size_t>> at(c.size());
      for (std::size_t i = 0; i < c.size(); ++i) {
        const std::uint64_t h = c[i] >> 32 << 32;
        const auto lo = std::lower_bound(filed.begin(), filed.end(), h);
        const auto hi = std::lower_bound(lo, filed.end(), h + (std::uint64_t{1} << 32));
        at[i] = {static_cast<std::size_t>(lo - filed.begin()), static_cast<std::size_t>(hi - filed.begin())};
        if (hi != lo && (rule.cap == 0 || static_cast<std::size_t>(hi - lo) <= rule.cap))
          ranges.push_back({static_cast<std::size_t>(hi - lo), i});
      }
      std::sort(ranges.begin(), ranges.end());
      if (ranges.size() > rule.probes) ranges.resize(rule.probes);
      if (rule.budget != 0) {
        std::size_t taken = 0, sum = 0;
        while (taken < ranges.size() && (taken == 0 || sum + ranges[taken].first <= rule.budget))
          sum += ranges[taken++].first;
        ranges.resize(taken);
      }
      hits.clear();
      for (const auto& [count, i] : ranges) {
        const std::int64_t w = static_cast<std::int64_t>(c[i] & 0xffffffff);
        for (std::size_t j = at[i].first; j < at[i].second; ++j) {
          const std::uint64_t ref = filed[j] >> 13 & 0x7ffff;
          const std::int64_t off = w - static_cast<std::int64_t>(filed[j] & 0x1fff);
          hits.push_back(ref << 32 | static_cast<std::uint32_t>(off + (std::int64_t{1} << 31)));
        }
      }
      Tally& t = tally[q.kind];
      ++t.n;
      t.hits += static_cast<double>(hits.size());
      const auto ranked = vesk::tool::CandidateIndex::rank(hits, 16);
      bool found = false;
      for (std::size_t i = 0; i < ranked.size() && i < 16; ++i) {
        if (ranked[i].id != q.ref) continue;
        found = true;
        t.top16 += 1;
        t.top1 += i == 0;
      }
      // Misses of clean queries are listed: the index should not miss those.
      if (!found && q.kind.find("clean") != std::string::npos) {
        std::uint32_t own = 0, best = ranked.empty() ? 0 : ranked[0].hits;
        for (const auto& r : ranked)
          if (r.id == q.ref) own = r.hits;
        std::printf("  missed %s: %zu peaks, %zu combinations, %zu probed, its hits %u, the best's %u\n",
                    q.path.c_str(), q.sig.peaks.size(), c.size(), ranges.size(), own, best);
      }
    }
    std::printf("rule %s: %zu postings (%.2f per peak)\n", argv[a], filed.size(),
                static_cast<double>(filed.size()) / peaks);
    Tally sum;
    for (const auto& [kind, t] : tally) {
      std::printf("  %-14s %4zu queries  first %4zu  in 16 %4zu  hits %9.0f\n", kind.c_str(), t.n, t.top1, t.top16,
                  t.hits / static_cast<double>(t.n));
      sum.n += t.n, sum.top1 += t.top1, sum.top16 += t.top16, sum.hits += t.hits;
    }
    std::printf("  %-14s %4zu queries  first %4zu  in 16 %4zu  hits %9.0f\n", "all", sum.n, sum.top1, sum.top16,
                sum.hits / static_cast<double>(sum.n));
    std::fflush(stdout);
  }
  return 0;
}
