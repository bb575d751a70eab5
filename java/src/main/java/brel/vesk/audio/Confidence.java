// SPDX-License-Identifier: MIT
package brel.vesk.audio;

/**
 * The match decision's evidence, by the same rule as the {@code vesk} tool
 * and the Python package (a shared table of cases keeps the three equal).
 *
 * <p>A wrong reference still collects chance votes. Its chance background
 * is measured on the data: the three-offset scores of the winning
 * reference's vote histogram away from its best offset give a mean and a
 * variance, and a negative binomial with those moments (a Poisson when the
 * variance does not exceed the mean) is the chance law of one score. The
 * confidence of an answer is its evidence in decimal digits:
 * {@code -log10(min(1, N * P(S >= score)))}, where {@code N} is the number of
 * (reference, offset) pairs compared in the whole library. So
 * {@code 10^-confidence} bounds the chance that a query from outside the
 * library scores that high against any reference; it is comparable across
 * query lengths and library sizes.
 */
public final class Confidence {
    /** A confidence of at least this is a match (the tool's threshold). */
    public static final double MATCH_THRESHOLD = 2.0;

    /**
     * The variance of a background estimated from a row alone, as a
     * multiple of its mean.
     */
    public static final double ROW_DISPERSION = 3.0;

    /** The least chance level of a background, even one without votes. */
    static final double MEAN_FLOOR = 0.05;

    private Confidence() {
    }

    /**
     * {@code log10 P(S >= score)} for a score of a background with that mean
     * and variance; 0 when the score does not exceed the mean.
     *
     * @param score the alignment's score (unsigned 32-bit)
     * @param mean the background's mean score
     * @param variance the background's score variance
     * @return a value of at most 0
     * @throws IllegalArgumentException if the score is outside 0 to 2^32 - 1
     */
    public static double log10Tail(long score, double mean, double variance) {
        checkCount(score, "score");
        double m = Math.max(mean, MEAN_FLOOR);
        double s = (double) score;
        if (s <= m) {
            return 0.0;
        }
        boolean poisson = variance <= m;
        double r = poisson ? 0.0 : m * m / (variance - m);
        double p = poisson ? 0.0 : m / variance;
        double logPmf;
        if (poisson) {
            logPmf = -m;
            for (long k = 1; k <= score; ++k) {
                logPmf += Math.log(m / (double) k);
            }
        } else {
            logPmf = r * Math.log(p) + s * Math.log(1.0 - p);
            for (long k = 0; k < score; ++k) {
                logPmf += Math.log(((double) k + r) / ((double) k + 1.0));
            }
        }
        double term = 1.0;
        double sum = 1.0;
        for (int i = 0; i < 1000000; ++i) {
            double k = s + (double) i;
            term *= poisson ? m / (k + 1.0) : (k + r) * (1.0 - p) / (k + 1.0);
            sum += term;
            if (term < 1e-17 * sum) {
                break;
            }
        }
        return Math.min(0.0, (logPmf + Math.log(sum)) / Math.log(10.0));
    }

    /**
     * The evidence of a score against its background when {@code comparisons}
     * (reference, offset) pairs were compared in all.
     *
     * @param score the answer's score (unsigned 32-bit)
     * @param mean the background's mean score
     * @param variance the background's score variance
     * @param comparisons the (reference, offset) pairs compared
     * @return {@code -log10} of the family-wise chance, at least 0
     */
    public static double evidence(long score, double mean, double variance, double comparisons) {
        double n = Math.max(comparisons, 1.0);
        return Math.max(0.0, -(Math.log10(n) + log10Tail(score, mean, variance)));
    }

    /**
     * The evidence of a row when only the row is known: its votes outside the
     * best score spread evenly over the other offsets of the overlap give the
     * background's mean, {@link #ROW_DISPERSION} times that its variance.
     *
     * @param score the row's score (unsigned 32-bit)
     * @param votes the row's votes (unsigned 32-bit)
     * @param queryWindows the query's analysis windows
     * @param refWindows the reference's analysis windows
     * @param comparisons the (reference, offset) pairs compared
     * @return the evidence, at least 0
     */
    public static double rowEvidence(long score, long votes, long queryWindows, long refWindows, double comparisons) {
        checkCount(votes, "votes");
        double span = (double) queryWindows + (double) refWindows - 1.0;
        double rest = Math.max(0.0, (double) votes - (double) score);
        double mean = 3.0 * rest / Math.max(1.0, span - 3.0);
        return evidence(score, mean, ROW_DISPERSION * mean, comparisons);
    }

    /**
     * The (reference, offset) pairs a query is compared on.
     *
     * @param references the library's reference count
     * @param windows all references' analysis windows together
     * @param queryWindows the query's analysis windows
     * @param tries query variants tried (1 for the query alone)
     * @return at least 1
     */
    public static double comparisons(long references, long windows, long queryWindows, long tries) {
        double perRef = (double) (queryWindows == 0 ? 0 : queryWindows - 1);
        double n = (double) windows + (double) references * perRef;
        return Math.max(1.0, n) * Math.max(1.0, (double) tries);
    }

    /**
     * Whether a confidence is that of a match at the default threshold.
     *
     * @param confidence a value of {@link #evidence}
     * @return {@code confidence >= MATCH_THRESHOLD}
     */
    public static boolean isMatch(double confidence) {
        return confidence >= MATCH_THRESHOLD;
    }

    /**
     * Whether a confidence is that of a match at a threshold of one's own.
     *
     * @param confidence a value of {@link #evidence}
     * @param threshold the confidence needed
     * @return {@code confidence >= threshold}
     */
    public static boolean isMatch(double confidence, double threshold) {
        return confidence >= threshold;
    }

    private static void checkCount(long v, String name) {
        if (v < 0 || v > 0xFFFF_FFFFL) {
            throw new IllegalArgumentException(name + " must be 0 to 4294967295, got " + v);
        }
    }
}
