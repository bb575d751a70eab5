// SPDX-License-Identifier: MIT
package brel.vesk.audio;

/**
 * How sure an identification is, by the same rule as the {@code vesk} tool
 * and the Python package, which give the same doubles for the same counts.
 *
 * <p>A wrong reference still collects chance votes, up to about a quarter of
 * the query's peaks; the runner-up's score measures the chance level of the
 * index at hand, with a quarter of the peaks as its floor. With {@code P}
 * query peaks, best score {@code S1} and runner-up score {@code S2} (0 when
 * there is none): {@code chance = max(S2, 0.25 P)} and
 * {@code confidence = (S1 - chance) / (0.75 P)}, clamped to [0, 1]; 0 when
 * {@code P} is 0.
 */
public final class Confidence {
    /** The chance level as a share of the query's peaks, at the least. */
    public static final double CHANCE_FLOOR = 0.25;

    /** A confidence of at least this is a match. */
    public static final double MATCH_THRESHOLD = 0.15;

    private Confidence() {
    }

    /**
     * The confidence of an identification.
     *
     * @param queryPeaks the query's peak count (unsigned 32-bit)
     * @param bestScore the best row's score (unsigned 32-bit)
     * @param runnerUpScore the second row's score, 0 when there is none
     * @return a value from 0 to 1
     * @throws IllegalArgumentException if a count is outside 0 to 2^32 - 1
     */
    public static double of(long queryPeaks, long bestScore, long runnerUpScore) {
        checkCount(queryPeaks, "queryPeaks");
        checkCount(bestScore, "bestScore");
        checkCount(runnerUpScore, "runnerUpScore");
        if (queryPeaks == 0) {
            return 0.0;
        }
        double peaks = (double) queryPeaks;
        double chance = Math.max((double) runnerUpScore, CHANCE_FLOOR * peaks);
        double c = ((double) bestScore - chance) / ((1.0 - CHANCE_FLOOR) * peaks);
        return Math.min(Math.max(c, 0.0), 1.0);
    }

    /**
     * Whether a confidence is that of a match.
     *
     * @param confidence a value of {@link #of}
     * @return {@code confidence >= MATCH_THRESHOLD}
     */
    public static boolean isMatch(double confidence) {
        return confidence >= MATCH_THRESHOLD;
    }

    private static void checkCount(long v, String name) {
        if (v < 0 || v > 0xFFFF_FFFFL) {
            throw new IllegalArgumentException(name + " must be 0 to 4294967295, got " + v);
        }
    }
}
