// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The votes per offset of a query against one reference, counted as the
 * library's voting counts them, and what the tool's decision reads from
 * them: the library's row, the chance background around an alignment and
 * the near-equal alignments. The arithmetic is the tool's
 * (tools/core/alignment.cpp and confidence.cpp), step for step, so the
 * answers are the same.
 */
final class OffsetVotes {
    /** Offsets within this many windows of the best one are the answer itself. */
    private static final long BACKGROUND_EXCLUSION = 3;
    /** The background is measured within this many windows of the best offset, or the query's length. */
    private static final long BACKGROUND_REACH = 100;
    /** Enough background offsets for a mean and a variance. */
    private static final int MIN_BACKGROUND = 8;
    /** Background scores this many robust deviations above the median are not chance. */
    private static final double CHANCE_DEVIATIONS = 3.5;
    private static final double TENTH_PERCENTILE_DEVIATIONS = 1.2815515655446004;
    /** An alignment scoring at least this share of the best one is near-equal. */
    private static final double NEAR_EQUAL = 0.8;
    private static final long APART = 3;
    /** A second of query, in windows, for the spread of exact hits. */
    private static final int SECOND_WINDOWS = 22;

    /** The offset of counts[0]: query window minus reference window. */
    final long first;
    final int[] counts;

    private OffsetVotes(long first, int[] counts) {
        this.first = first;
        this.counts = counts;
    }

    static OffsetVotes of(PeakSet query, PeakSet ref) {
        long qf = query.extent();
        long rf = ref.extent();
        if (qf == 0 || rf == 0) {
            return new OffsetVotes(0, new int[0]);
        }
        long first = 1 - rf;
        int[] counts = new int[Math.toIntExact(qf + rf - 1)];
        int[][] bands = ref.byBand();
        for (int i = 0; i < query.size(); i++) {
            int b = query.peakBands[i];
            if (b >= bands.length) {
                continue;
            }
            long w = Integer.toUnsignedLong(query.peakWindows[i]) - first;
            for (int f : bands[b]) {
                counts[(int) (w - Integer.toUnsignedLong(f))]++;
            }
        }
        return new OffsetVotes(first, counts);
    }

    long last() {
        return first + counts.length - 1;
    }

    long at(long offset) {
        return offset < first || offset > last() ? 0 : Integer.toUnsignedLong(counts[(int) (offset - first)]);
    }

    /** The counts at offset - 1, offset and offset + 1: the library's score. */
    long score(long offset) {
        return at(offset - 1) + at(offset) + at(offset + 1);
    }

    long total() {
        long all = 0;
        for (int c : counts) {
            all += Integer.toUnsignedLong(c);
        }
        return all;
    }

    /**
     * The library's best offset: the most votes, the smallest offset among
     * equal counts; meaningful only when {@link #total()} is not 0.
     */
    long best() {
        int best = 0;
        for (int i = 1; i < counts.length; i++) {
            if (Integer.compareUnsigned(counts[i], counts[best]) > 0) {
                best = i;
            }
        }
        return first + best;
    }

    /** Query windows that lie inside the reference at {@code offset}. */
    static long overlap(long offset, long queryWindows, long refWindows) {
        long from = Math.max(0, offset);
        long to = Math.min(queryWindows, refWindows + offset);
        return to > from ? to - from : 0;
    }

    /** The chance law of one three-offset score: its mean and variance. */
    record Background(double mean, double variance) {
    }

    /**
     * The background around the alignment {@code best}: the three-offset
     * scores near it, but further than the exclusion, where the query
     * overlaps at least half of the shorter signature, without the scores
     * above the chance ceiling.
     */
    Background background(long best, long queryWindows, long refWindows) {
        long need = (Math.min(queryWindows, refWindows) + 1) / 2;
        long reach = Math.max(BACKGROUND_REACH, queryWindows);
        long from = Math.max(first, best - reach);
        long to = Math.min(last(), best + reach);
        if (to - from < 2 * reach) {
            from = Math.max(first, to - 2 * reach);
            to = Math.min(last(), from + 2 * reach);
        }
        long[] scores = new long[(int) Math.max(0, to - from + 1)];
        int count = 0;
        for (long o = from; o <= to; ++o) {
            if (o - best <= BACKGROUND_EXCLUSION && best - o <= BACKGROUND_EXCLUSION) {
                continue;
            }
            if (overlap(o, queryWindows, refWindows) < need) {
                continue;
            }
            scores[count++] = score(o);
        }
        if (count < MIN_BACKGROUND) {
            // Too short to measure: the votes outside the best score spread
            // evenly over the offsets, Poisson.
            double rest = (double) total() - (double) score(best);
            double span = Math.max(1.0, (double) counts.length);
            double m = 3.0 * Math.max(rest, 0.0) / span;
            return new Background(m, m);
        }
        double cut = chanceCeiling(Arrays.copyOf(scores, count));
        double sum = 0.0;
        double sq = 0.0;
        int n = 0;
        for (int i = 0; i < count; ++i) {
            double s = (double) scores[i];
            if (s > cut) {
                continue;
            }
            sum += s;
            sq += s * s;
            ++n;
        }
        double mean = sum / n;
        return new Background(mean, Math.max(0.0, sq / n - mean * mean));
    }

    /**
     * The highest background score chance explains: the median plus
     * {@link #CHANCE_DEVIATIONS} robust deviations (the median's distance to
     * the 10th percentile over a normal's 1.2816, at least a Poisson's). The
     * query aligned with the other bars of its own recording scores above it.
     */
    private static double chanceCeiling(long[] scores) {
        Arrays.sort(scores);
        int n = scores.length;
        double median = (double) scores[n / 2];
        double low = (double) scores[n / 10];
        double spread = Math.max((median - low) / TENTH_PERCENTILE_DEVIATIONS, Math.sqrt(Math.max(median, 1.0)));
        return median + CHANCE_DEVIATIONS * spread;
    }

    /**
     * The alignments whose score is a local maximum of at least
     * {@link #NEAR_EQUAL} of {@code best}'s (and {@code best} itself), at
     * least three windows apart, the chosen one first: the widest spread,
     * then the most exact peaks, then the score; one that starts the query
     * before the reference only when no other is near-equal.
     */
    List<Alignment> nearAlignments(PeakSet query, PeakSet ref, long best) {
        double bar = NEAR_EQUAL * (double) score(best);
        List<Long> offsets = new ArrayList<>();
        offsets.add(best);
        for (long o = first; o <= last(); ++o) {
            long s = score(o);
            if ((double) s < bar || (o - best <= APART && best - o <= APART)) {
                continue;
            }
            if (s < score(o - 1) || s < score(o + 1)) {
                continue;
            }
            // The three-offset sum peaks around the most-voted offset: take that.
            long at = o;
            for (long c : new long[] {o - 1, o + 1}) {
                if (at(c) > at(at) || (at(c) == at(at) && c < at)) {
                    at = c;
                }
            }
            if (at - best <= APART && best - at <= APART) {
                continue;
            }
            o = Math.max(o, at);
            int lastIndex = offsets.size() - 1;
            if (offsets.size() > 1 && at - offsets.get(lastIndex) < APART) {
                // Two maxima of one plateau: keep the higher.
                if (at(at) > at(offsets.get(lastIndex))) {
                    offsets.set(lastIndex, at);
                }
                continue;
            }
            offsets.add(at);
        }
        List<Alignment> out = new ArrayList<>();
        for (long o : offsets) {
            out.add(measure(query, ref, o));
        }
        boolean anyInside = out.stream().anyMatch(a -> a.offset() <= 0);
        out.sort((a, b) -> {
            if (anyInside && (a.offset() <= 0) != (b.offset() <= 0)) {
                return a.offset() <= 0 ? -1 : 1;
            }
            if (a.spread() != b.spread()) {
                return Long.compare(b.spread(), a.spread());
            }
            if (a.exact() != b.exact()) {
                return Long.compare(b.exact(), a.exact());
            }
            return Long.compare(b.score(), a.score());
        });
        return out;
    }

    private Alignment measure(PeakSet query, PeakSet ref, long offset) {
        long exact = 0;
        long windows = query.extent();
        int blocks = (int) ((windows + SECOND_WINDOWS - 1) / SECOND_WINDOWS);
        long[] hits = new long[blocks];
        long refExtent = ref.extent();
        for (int i = 0; i < query.size(); i++) {
            long qw = Integer.toUnsignedLong(query.peakWindows[i]);
            long w = qw - offset;
            if (w < 0 || w >= refExtent) {
                continue;
            }
            if (ref.contains(w, query.peakBands[i])) {
                ++exact;
                ++hits[(int) (qw / SECOND_WINDOWS)];
            }
        }
        // Seconds of the query that lie inside the reference at all.
        long used = 0;
        long refWindows = Integer.toUnsignedLong(ref.windows);
        for (int b = 0; b < blocks; b++) {
            long from = (long) SECOND_WINDOWS * b;
            long to = Math.min(from + SECOND_WINDOWS, windows);
            used += Math.min(to, refWindows + offset) > Math.max(from, offset) ? 1 : 0;
        }
        double mean = used == 0 ? 0.0 : (double) exact / (double) used;
        long spread = 0;
        for (long h : hits) {
            spread += h > 0 && 2.0 * (double) h >= mean ? 1 : 0;
        }
        return new Alignment(offset, score(offset), exact, spread, 0.0);
    }
}
