// SPDX-License-Identifier: MIT
#include "timeline.hpp"

#include <algorithm>
#include <map>

namespace vesk::tool {

// Capping count by the windows left before adding keeps end from overflowing: with 100 windows,
// first 90 and count 20, end is 100, out.frames is 10 and a peak at window 95 comes out at 5. A
// first at or past the end gives an empty signature.
peaks::Signature slice(const peaks::Signature& sig, std::uint32_t first, std::uint32_t count) {
  peaks::Signature out;
  if (first >= sig.frames) return out;
  const std::uint32_t end = first + std::min(count, sig.frames - first);
  out.frames = end - first;
  // Both searches are binary, so sig.peaks must be sorted.
  auto lo = std::lower_bound(sig.peaks.begin(), sig.peaks.end(), peaks::Peak{first, 0});
  auto hi = std::lower_bound(lo, sig.peaks.end(), peaks::Peak{end, 0});
  out.peaks.reserve(static_cast<std::size_t>(hi - lo));
  for (auto it = lo; it != hi; ++it) out.peaks.push_back({it->frame - first, it->band});
  return out;
}

std::vector<std::uint32_t> slice_starts(std::uint32_t frames, std::uint32_t length, std::uint32_t hop) {
  std::vector<std::uint32_t> out{0};
  if (frames <= length) return out;
  const std::uint32_t last = frames - length;
  // The strict comparison keeps last from being listed twice: 152 windows with length 108 and hop
  // 22 give 0, 22, 44, and 150 windows give 0, 22, 42. The loop ends only if hop is above zero.
  for (std::uint32_t s = hop; s < last; s += hop) out.push_back(s);
  out.push_back(last);
  return out;
}

namespace {

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

bool same_playing(const Segment& g, std::uint64_t ref, std::int64_t offset) {
  return g.ref == ref && distance(g.offset, offset) <= kOffsetSlack;
}

void absorb(Segment& g, const Segment& next) {
  g.end = std::max(g.end, next.end);
  g.sightings += next.sightings;
  // A tie keeps g's offset. Later same_playing calls compare against whichever offset wins here.
  // g.begin stays as it is, so next must not start earlier.
  if (next.confidence > g.confidence) {
    g.confidence = next.confidence;
    g.offset = next.offset;
  }
}

std::vector<Segment> merge_sightings(const std::vector<Sighting>& sightings, std::uint32_t length) {
  std::vector<Segment> out;
  for (const auto& s : sightings) {
    const Segment one{s.ref, s.offset, s.start, s.start + length, s.confidence, 1};
    // Only the last segment is tried, so a sighting of another reference in between starts a new
    // one. Touching is enough: slices of 108 windows at 0 and 108 with one alignment become [0,
    // 216).
    if (!out.empty() && same_playing(out.back(), s.ref, s.offset) && s.start <= out.back().end)
      absorb(out.back(), one);
    else
      out.push_back(one);
  }
  return out;
}

void join_playings(std::vector<Segment>& segments) {
  std::size_t kept = 0;
  // Compacts in place: kept never passes the position being read, so no unread segment is
  // overwritten.
  for (const Segment& g : segments) {
    if (kept > 0 && same_playing(segments[kept - 1], g.ref, g.offset))
      absorb(segments[kept - 1], g);
    else
      segments[kept++] = g;
  }
  segments.resize(kept);
}

std::vector<Segment> timeline_segments(const std::vector<Sighting>& sightings, const peaks::Signature& recording,
                                       const std::function<const peaks::Signature&(std::uint64_t)>& reference) {
  std::vector<Segment> segments = merge_sightings(sightings, kSliceWindows);
  refine_boundaries(segments, recording, kSliceWindows, reference);
  join_playings(segments);
  return segments;
}

namespace {

// A reference's peak frames band by band, for the support test.
struct BandFrames {
  std::vector<std::vector<std::int64_t>> bands = std::vector<std::vector<std::int64_t>>(peaks::kBandSlots);
  explicit BandFrames(const peaks::Signature& sig) {
    // Peaks ascending by frame leave each band's list sorted, which the binary search in near()
    // relies on.
    for (const auto& p : sig.peaks) bands[p.band].push_back(p.frame);
  }
  bool near(std::uint16_t band, std::int64_t frame) const {
    const auto& f = bands[band];
    // Finds the first peak at frame - 1 or later, so one comparison settles it: for frame 50, a
    // hit on 49, 50 or 51 counts, while 52 means there is none in reach.
    auto it = std::lower_bound(f.begin(), f.end(), frame - 1);
    return it != f.end() && *it <= frame + 1;
  }
};

class Evidence {
 public:
  Evidence(const peaks::Signature& recording, const std::function<const peaks::Signature&(std::uint64_t)>& reference)
      : rec_(recording), reference_(reference), first_(recording.frames + std::size_t{1}, 0) {
    // first_[t] is the index of the first peak in window t or later.
    std::size_t i = 0;
    // Runs through t == frames so that first_[t + 1] exists for the last window. Peaks in windows
    // 0, 0 and 2 of a 3-window recording give 0, 2, 2, 3, hence counts of 2, 0 and 1.
    for (std::uint32_t t = 0; t <= rec_.frames; ++t) {
      while (i < rec_.peaks.size() && rec_.peaks[i].frame < t) ++i;
      first_[t] = i;
    }
  }

  std::uint32_t peaks_in(std::uint32_t t) const { return static_cast<std::uint32_t>(first_[t + 1] - first_[t]); }

  // Uses only g's reference and offset, not its begin and end, so windows outside the segment can
  // be scored too. t must be below the recording's frame count.
  std::uint32_t support(const Segment& g, std::uint32_t t) {
    const BandFrames& bf = frames_of(g.ref);
    std::uint32_t n = 0;
    for (std::size_t i = first_[t]; i < first_[t + 1]; ++i)
      n += bf.near(rec_.peaks[i].band, std::int64_t{t} - g.offset);
    return n;
  }

 private:
  const BandFrames& frames_of(std::uint64_t ref) {
    auto it = cache_.find(ref);
    // Each reference is fetched and split into bands once; map entries do not move, so the
    // returned reference survives later insertions.
    if (it == cache_.end()) it = cache_.emplace(ref, BandFrames(reference_(ref))).first;
    return it->second;
  }

  const peaks::Signature& rec_;
  // Held by reference, like the recording, so both must outlive this object.
  const std::function<const peaks::Signature&(std::uint64_t)>& reference_;
  std::vector<std::size_t> first_;
  std::map<std::uint64_t, BandFrames> cache_;
};

// The share of a recording's peaks that a wrong alignment supports by
// chance, about a quarter (as in the confidence rule).
constexpr double kChanceShare = 0.25;

std::uint32_t clamp_window(std::int64_t v, std::uint32_t lo, std::uint32_t hi) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, lo, hi));
}

}  // namespace

void refine_boundaries(std::vector<Segment>& segments, const peaks::Signature& recording, std::uint32_t length,
                       const std::function<const peaks::Signature&(std::uint64_t)>& reference) {
  Evidence ev(recording, reference);
  // Where each reference lies in the recording.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> extent;
  for (auto& g : segments) {
    const std::int64_t ref_frames = reference(g.ref).frames;
    // Signed arithmetic lets a reference start before the recording: offset -30 with 100 reference
    // windows gives the extent [0, 70).
    const std::uint32_t lo = clamp_window(g.offset, 0, recording.frames);
    const std::uint32_t hi = clamp_window(g.offset + ref_frames, 0, recording.frames);
    extent.emplace_back(lo, hi);
    g.begin = std::clamp(g.begin, lo, hi);
    // The end cannot fall below the begin, so a segment wholly outside its extent becomes empty,
    // not reversed.
    g.end = std::clamp(g.end, g.begin, hi);
  }
  const std::size_t n = segments.size();
  std::vector<bool> joined(n, false);  // segment i meets segment i + 1
  for (std::size_t i = 0; i + 1 < n; ++i) {
    Segment& a = segments[i];
    Segment& b = segments[i + 1];
    if (b.begin > a.end) continue;
    joined[i] = true;
    // Each window before the cut counts a's support, each after it b's.
    const std::uint32_t lo = std::max({a.begin, extent[i + 1].first, b.begin > length ? b.begin - length : 0u});
    const std::uint32_t hi = std::min({b.end, extent[i].second, a.end + length});
    if (lo >= hi) continue;
    std::int64_t score = 0, best = 0;
    // The starting score is that of a cut at lo, with every window given to b.
    for (std::uint32_t t = lo; t < hi; ++t) score += ev.support(b, t);
    best = score;
    std::uint32_t cut = lo;
    for (std::uint32_t t = lo; t < hi; ++t) {
      // Moving the cut past t hands that window from b to a. With a's support 3, 3, 0 and b's 0,
      // 1, 4, the score goes 5, 8, 10, 6, so the cut falls after the second window. Ties keep the
      // earlier cut.
      score += std::int64_t{ev.support(a, t)} - std::int64_t{ev.support(b, t)};
      if (score > best) best = score, cut = t + 1;
    }
    a.end = cut;
    b.begin = cut;
  }
  // Free ends: keep the windows where the share of supporting peaks is
  // nearer the segment's own share than the chance share, searched within
  // one slice either side.
  for (std::size_t i = 0; i < n; ++i) {
    Segment& g = segments[i];
    double support = 0, total = 0;
    for (std::uint32_t t = g.begin; t < g.end; ++t) support += ev.support(g, t), total += ev.peaks_in(t);
    // With 60 of 80 peaks supporting, own is 0.75 and share 0.5, so a window of 4 peaks scores +1
    // with 3 supporting and -1 with 1. A segment without peaks falls back to chance.
    const double own = total > 0 ? std::max(support / total, kChanceShare) : kChanceShare;
    const double share = (own + kChanceShare) / 2;
    const auto net = [&](std::uint32_t t) { return ev.support(g, t) - share * ev.peaks_in(t); };
    if (i == 0 || !joined[i - 1]) {
      // The previous segment's end is already final here, so this begin cannot move over it.
      const std::uint32_t floor = std::max(extent[i].first, i > 0 ? segments[i - 1].end : 0u);
      const std::uint32_t lo = std::max(floor, g.begin > length ? g.begin - length : 0u);
      const std::uint32_t hi = std::min(g.end, g.begin + length);
      // The begin with the largest net support after it, the latest among equals.
      double score = 0, best = 0;
      std::uint32_t at = hi;
      // The test comes before the decrement, so the body sees hi - 1 down to lo and the unsigned
      // counter stops correctly at lo = 0.
      for (std::uint32_t t = hi; t-- > lo;) {
        score += net(t);
        if (score > best) best = score, at = t;
      }
      // If no candidate scored above zero, the begin stays put.
      if (at < hi) g.begin = at;
    }
    if (i + 1 == n || !joined[i]) {
      const std::uint32_t ceil = std::min(extent[i].second, i + 1 < n ? segments[i + 1].begin : recording.frames);
      const std::uint32_t lo = std::max(g.begin, g.end > length ? g.end - length : 0u);
      const std::uint32_t hi = std::min(ceil, g.end + length);
      double score = 0, best = 0;
      std::uint32_t at = lo;
      for (std::uint32_t t = lo; t < hi; ++t) {
        score += net(t);
        if (score > best) best = score, at = t + 1;
      }
      if (at > lo) g.end = std::max(at, g.begin);
    }
  }
  // Peaks within reach of the recording's ends are picked without their
  // neighbours and rarely agree with the reference's, so an end that stops
  // that close to the recording's end reaches it.
  const std::uint32_t reach = static_cast<std::uint32_t>(peaks::kTimeReach) + 1;
  for (std::size_t i = 0; i < n; ++i) {
    Segment& g = segments[i];
    // Goes no further than where the reference starts: if that is window 3, the begin becomes 3,
    // not 0.
    if (i == 0 && g.begin <= reach) g.begin = std::min(g.begin, extent[i].first);
    if (i + 1 == n && g.end + reach >= recording.frames) g.end = std::max(g.end, extent[i].second);
  }
  // Empty segments are dropped only now because extent and joined are indexed by position in
  // segments.
  segments.erase(std::remove_if(segments.begin(), segments.end(), [](const Segment& g) { return g.begin >= g.end; }),
                 segments.end());
}

}  // namespace vesk::tool
