// SPDX-License-Identifier: MIT
#include "factor_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "audio_file.hpp"
#include "ffi/index_builder.hpp"

namespace vesk::tool {
namespace {

// Grid factors are 1 + k * step for integer k, computed from k (never by
// adding steps) so that equal k give equal factors.
double grid_factor(long k, double step) { return 1.0 + static_cast<double>(k) * step; }

// The k != 0 whose factor lies in [lo, hi].
std::vector<long> grid(double lo, double hi, double step) {
  std::vector<long> ks;
  const double eps = 1e-9;
  const long k_lo = static_cast<long>(std::ceil((lo - 1.0) / step - eps));
  const long k_hi = static_cast<long>(std::floor((hi - 1.0) / step + eps));
  for (long k = k_lo; k <= k_hi; ++k) {
    if (k != 0) ks.push_back(k);
  }
  return ks;
}

// The coarse grid: the fine factors that lie nearest to 1 + k * coarse_step,
// as multiples of the fine step, covering [lo, hi] to within half a coarse
// step. The end points join when the grid stops short of them.
std::vector<long> coarse_grid(const SearchOptions& o, double coarse_step) {
  std::vector<long> out;
  const auto add = [&](double f) {
    const long k = std::lround((f - 1.0) / o.fine_step);
    if (k != 0 && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  const std::vector<long> cs = grid(o.lo, o.hi, coarse_step);
  for (const long c : cs) add(grid_factor(c, coarse_step));
  const double top = cs.empty() || cs.back() < 0 ? 1.0 : grid_factor(cs.back(), coarse_step);
  const double bottom = cs.empty() || cs.front() > 0 ? 1.0 : grid_factor(cs.front(), coarse_step);
  if (o.hi - top > coarse_step / 2) add(o.hi);
  if (bottom - o.lo > coarse_step / 2) add(o.lo);
  std::sort(out.begin(), out.end());
  return out;
}

// Speed and pitch move the frequencies alike and differ only in time (the
// speed-changed query is `factor` times shorter, the pitch-changed one is
// not), so one coarse query serves both: the resampled query with its time
// set halfway, which leaves either kind half its time error on the excerpt.
double coarse_time_factor(double factor) { return (1.0 + factor) / (2.0 * factor); }

// The signal stretched to `factor` times its length: y[i] = x(i / factor),
// read between samples by cubic (Catmull-Rom) interpolation. Far cheaper than
// a band-limited resampler, and for factors near 1 its gentle treble loss
// changes band energies smoothly, which moves few peaks.
std::vector<std::int32_t> resample(const std::vector<double>& x, double factor) {
  const std::size_t n = x.size();
  if (n == 0) return {};
  const auto m = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * factor)) + 1;
  std::vector<std::int32_t> y(m);
  constexpr double kLow = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr double kHigh = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  const auto at = [&](std::ptrdiff_t i) {
    return x[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(n) - 1))];
  };
  for (std::size_t i = 0; i < m; ++i) {
    const double t = static_cast<double>(i) / factor;
    const double base = std::floor(t);
    const double u = t - base;
    const auto j = static_cast<std::ptrdiff_t>(base);
    const double p0 = at(j - 1), p1 = at(j), p2 = at(j + 1), p3 = at(j + 2);
    const double v =
        p1 + 0.5 * u * ((p2 - p0) + u * ((2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) + u * (3.0 * (p1 - p2) + p3 - p0)));
    y[i] = static_cast<std::int32_t>(std::clamp(std::nearbyint(v), kLow, kHigh));
  }
  return y;
}

Result<peaks::Signature> resampled_signature(const std::vector<double>& mono, double factor) {
  return peaks::signature(resample(mono, factor), 1);
}

// The middle excerpt_windows of a signature (all of it when shorter).
peaks::Signature middle(const peaks::Signature& sig, std::uint32_t windows) {
  if (sig.frames <= windows) return sig;
  return excerpt(sig, (sig.frames - windows) / 2, windows);
}

// A kind's candidate references with the best rank each reached.
class Shortlist {
 public:
  void offer(const std::vector<Row>& rows, std::size_t take) {
    for (std::size_t i = 0; i < rows.size() && i < take; ++i) {
      auto [it, fresh] = best_.emplace(rows[i].ref, Seen{i, rows[i].score});
      if (!fresh) {
        it->second.rank = std::min(it->second.rank, i);
        it->second.score = std::max(it->second.score, rows[i].score);
      }
    }
  }

  // At most `max` references, the best ranked (then the best scored) first.
  std::vector<std::uint64_t> take(std::size_t max) const {
    std::vector<std::pair<std::uint64_t, Seen>> all(best_.begin(), best_.end());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      if (a.second.rank != b.second.rank) return a.second.rank < b.second.rank;
      if (a.second.score != b.second.score) return a.second.score > b.second.score;
      return a.first < b.first;
    });
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < all.size() && i < max; ++i) out.push_back(all[i].first);
    return out;
  }

 private:
  struct Seen {
    std::size_t rank;
    std::uint32_t score;
  };
  std::map<std::uint64_t, Seen> best_;
};

// The shortlist as an index of its own: local id i is refs[i].
struct SmallIndex {
  std::vector<std::uint64_t> refs;
  IndexBuilder builder;

  std::vector<Row> match(const peaks::Signature& query) const {
    std::vector<Row> rows;
    for (const table::Match& m : ffi::index_match(builder, query)) {
      rows.push_back(Row{refs[m.id], m.offset, m.score, m.votes});
    }
    // The library ranks equal scores by its own id: the global number here.
    rank_rows(rows);
    return rows;
  }
};

// The transformed queries of one search, each computed once.
class Variants {
 public:
  Variants(const std::vector<double>& mono, const peaks::Signature& plain, double step)
      : mono_(mono), plain_(plain), step_(step) {}

  // The query resampled by grid factor k.
  Result<const peaks::Signature*> resampled(long k) {
    auto it = resampled_.find(k);
    if (it == resampled_.end()) {
      auto sig = resampled_signature(mono_, grid_factor(k, step_));
      if (!sig) return sig.error();
      it = resampled_.emplace(k, std::move(sig.value())).first;
    }
    return &it->second;
  }

  Result<peaks::Signature> of(FactorKind kind, long k) {
    const double f = grid_factor(k, step_);
    if (kind == FactorKind::Tempo) return rescale_times(plain_, f);
    auto r = resampled(k);
    if (!r) return r.error();
    if (kind == FactorKind::Speed) return *r.value();
    return rescale_times(*r.value(), 1.0 / f);
  }

 private:
  const std::vector<double>& mono_;
  const peaks::Signature& plain_;
  double step_;
  std::map<long, peaks::Signature> resampled_;
};

std::uint32_t top_score(const std::vector<Row>& rows) { return rows.empty() ? 0 : rows.front().score; }

// Stage 2: the fine factors of `kinds` in full against the shortlist `small`.
// Tempo queries cost only a rescaling, so tempo tries the whole fine grid;
// speed and pitch, which resample, start from the coarse grid and step in
// towards the best.
Result<bool> fine_stage(const SmallIndex& small, const std::vector<FactorKind>& kinds, Variants& variants,
                        const std::vector<double>& mono, const peaks::Signature& plain, const SearchOptions& o,
                        SearchResult& result) {
  const std::vector<long> fine = grid(o.lo, o.hi, o.fine_step);
  for (const FactorKind kind : kinds) {
    FactorFound best;
    long best_k = 0;
    std::vector<long> tried;
    const auto consider = [&](double f, peaks::Signature q) {
      std::vector<Row> rows = small.match(q);
      ++result.tries;
      const bool better = top_score(rows) > top_score(best.rows);
      if (better) best = FactorFound{kind, f, std::move(q), std::move(rows)};
      return better;
    };
    const auto try_k = [&](long k) -> Result<bool> {
      if (k == 0 || std::find(tried.begin(), tried.end(), k) != tried.end() ||
          std::find(fine.begin(), fine.end(), k) == fine.end())
        return true;
      tried.push_back(k);
      auto q = variants.of(kind, k);
      if (!q) return q.error();
      if (consider(grid_factor(k, o.fine_step), std::move(q.value()))) best_k = k;
      return true;
    };
    for (const long k : kind == FactorKind::Tempo ? fine : coarse_grid(o, o.coarse_shift_step)) {
      if (auto r = try_k(k); !r) return r.error();
    }
    if (best.rows.empty()) continue;
    if (kind != FactorKind::Tempo) {
      // Walk to a better neighbour on the fine grid while there is one.
      for (long from = 0; from != best_k;) {
        from = best_k;
        for (const long k : {from - 1, from + 1}) {
          if (auto r = try_k(k); !r) return r.error();
        }
      }
    }
    // Refine between the best fine factor and its neighbours.
    const double centre = grid_factor(best_k, o.fine_step);
    for (const double f : {centre - o.refine_step, centre + o.refine_step}) {
      if (o.refine_step <= 0 || f < o.lo || f > o.hi || std::fabs(f - 1.0) < 1e-12) continue;
      auto q = transformed(kind, f, mono, plain);
      if (!q) return q.error();
      consider(f, std::move(q.value()));
    }
    result.found.push_back(std::move(best));
  }
  std::stable_sort(result.found.begin(), result.found.end(),
                   [](const FactorFound& a, const FactorFound& b) { return top_score(a.rows) > top_score(b.rows); });
  return true;
}

Result<bool> fill(SmallIndex& small, const SignatureOf& signature_of) {
  for (const std::uint64_t ref : small.refs) {
    auto id = ffi::index_append(small.builder, signature_of(ref));
    if (!id) return id.error();
  }
  return true;
}

}  // namespace

const char* kind_name(FactorKind kind) {
  switch (kind) {
    case FactorKind::Tempo:
      return "tempo";
    case FactorKind::Speed:
      return "speed";
    case FactorKind::Pitch:
      return "pitch";
    case FactorKind::None:
      break;
  }
  return "none";
}

Result<SearchOptions> parse_range(const std::string& text, SearchOptions options) {
  const std::size_t colon = text.find(':');
  const Failure bad{"expected LO:HI with 0.5 <= LO < 1 < HI <= 2, e.g. 0.9:1.1, got \"" + text + "\""};
  if (colon == std::string::npos) return bad;
  const std::string lo_text = text.substr(0, colon), hi_text = text.substr(colon + 1);
  if (lo_text.empty() || hi_text.empty()) return bad;
  char* end = nullptr;
  const double lo = std::strtod(lo_text.c_str(), &end);
  if (*end != '\0') return bad;
  const double hi = std::strtod(hi_text.c_str(), &end);
  if (*end != '\0') return bad;
  if (!(lo >= 0.5 && lo < 1.0 && hi > 1.0 && hi <= 2.0)) return bad;
  options.lo = lo;
  options.hi = hi;
  return options;
}

peaks::Signature rescale_times(const peaks::Signature& sig, double scale) {
  peaks::Signature out;
  out.frames = static_cast<std::uint32_t>(std::lround(static_cast<double>(sig.frames) * scale));
  out.peaks.reserve(sig.peaks.size());
  for (const peaks::Peak& p : sig.peaks) {
    const auto f = static_cast<std::uint32_t>(std::lround(static_cast<double>(p.frame) * scale));
    out.peaks.push_back(peaks::Peak{f, p.band});
  }
  std::sort(out.peaks.begin(), out.peaks.end());
  out.peaks.erase(std::unique(out.peaks.begin(), out.peaks.end()), out.peaks.end());
  // Shrinking can round the last peak onto the rounded window count.
  if (!out.peaks.empty()) out.frames = std::max(out.frames, out.peaks.back().frame + 1);
  return out;
}

peaks::Signature excerpt(const peaks::Signature& sig, std::uint32_t first, std::uint32_t count) {
  peaks::Signature out;
  if (first >= sig.frames) return out;
  out.frames = std::min(count, sig.frames - first);
  for (const peaks::Peak& p : sig.peaks) {
    if (p.frame >= first && p.frame - first < out.frames) out.peaks.push_back(peaks::Peak{p.frame - first, p.band});
  }
  return out;
}

std::vector<double> mono_of(const std::vector<std::int32_t>& samples, std::uint16_t channels) {
  if (channels == 0) return {};
  std::vector<double> out(samples.size() / channels);
  peaks::detail::mix(samples.data(), out.size(), channels, out.data());
  return out;
}

Result<peaks::Signature> transformed(FactorKind kind, double factor, const std::vector<double>& mono,
                                     const peaks::Signature& plain) {
  if (kind == FactorKind::None || factor == 1.0) return plain;
  if (kind == FactorKind::Tempo) return rescale_times(plain, factor);
  auto sig = resampled_signature(mono, factor);
  if (!sig) return sig.error();
  if (kind == FactorKind::Speed) return sig;
  return rescale_times(sig.value(), 1.0 / factor);
}

Result<SearchResult> search(const std::vector<double>& mono, const peaks::Signature& plain,
                            const std::vector<Row>& plain_rows, const MatchAll& match_all,
                            const SignatureOf& signature_of, const SearchOptions& o, const Widen& widen) {
  SearchResult result;
  if (plain.peaks.empty()) return result;
  Variants variants(mono, plain, o.fine_step);

  // Stage 1: coarse queries against the whole library. One shortlist serves
  // all kinds: a coarse speed query near 1 is also a fair tempo query. Each
  // widens the references in full: the index finds the right ones better
  // from the whole transformed query than from its excerpt.
  Shortlist list;
  list.offer(plain_rows, o.shortlist_per_try);
  const auto match_coarse = [&](const peaks::Signature& q) -> Result<bool> {
    if (widen) {
      auto w = widen(q);
      if (!w) return w.error();
    }
    list.offer(match_all(middle(q, o.excerpt_windows)), o.shortlist_per_try);
    ++result.tries;
    return true;
  };
  for (const long k : coarse_grid(o, o.coarse_tempo_step)) {
    if (auto r = match_coarse(rescale_times(plain, grid_factor(k, o.fine_step))); !r) return r.error();
  }
  for (const long k : coarse_grid(o, o.coarse_shift_step)) {
    auto r = variants.resampled(k);
    if (!r) return r.error();
    if (auto m = match_coarse(rescale_times(*r.value(), coarse_time_factor(grid_factor(k, o.fine_step)))); !m)
      return m.error();
  }

  SmallIndex small;
  small.refs = list.take(o.shortlist_max);
  result.shortlisted = static_cast<std::uint32_t>(small.refs.size());
  if (small.refs.empty()) return result;
  if (auto r = fill(small, signature_of); !r) return r.error();
  if (auto r = fine_stage(small, {FactorKind::Tempo, FactorKind::Speed, FactorKind::Pitch}, variants, mono, plain, o,
                          result);
      !r)
    return r.error();
  return result;
}

Result<SearchResult> search_tempo(const peaks::Signature& plain, std::uint64_t ref, const SignatureOf& signature_of,
                                  const SearchOptions& o) {
  SearchResult result;
  if (plain.peaks.empty()) return result;
  const std::vector<double> no_audio;
  Variants variants(no_audio, plain, o.fine_step);
  SmallIndex small;
  small.refs = {ref};
  result.shortlisted = 1;
  if (auto r = fill(small, signature_of); !r) return r.error();
  if (auto r = fine_stage(small, {FactorKind::Tempo}, variants, no_audio, plain, o, result); !r) return r.error();
  return result;
}

const FactorFound* first_accepted(const SearchResult& result, const Accept& accept) {
  for (const FactorFound& f : result.found) {
    if (!f.rows.empty() && accept(f, result.tries)) return &f;
  }
  return nullptr;
}

bool improves(const FactorFound& found, const std::vector<Row>& plain_rows, const std::vector<Alignment>& near) {
  if (found.rows.empty()) return false;
  if (plain_rows.empty()) return true;
  const Row& changed = found.rows.front();
  const Row& plain = plain_rows.front();
  if (found.kind == FactorKind::Tempo && changed.ref == plain.ref) {
    // A tempo change drifts the plain match's best offset from the start by
    // at most the query's length times the change; a rescaled row further
    // away is another passage (a noisy query's chance peak), not this one.
    const double windows = static_cast<double>(found.query.frames) / found.factor;
    const double drift = std::ceil(windows * std::fabs(1.0 - found.factor)) + kTempoDriftSlack;
    const auto within = [&](std::int64_t offset) {
      return std::fabs(static_cast<double>(changed.offset - offset)) <= drift;
    };
    bool same_passage = within(plain.offset);
    for (const Alignment& a : near) same_passage = same_passage || within(a.offset);
    if (!same_passage) return false;
  }
  return static_cast<double>(found.rows.front().score) > kReplaceGain * static_cast<double>(plain_rows.front().score);
}

}  // namespace vesk::tool
