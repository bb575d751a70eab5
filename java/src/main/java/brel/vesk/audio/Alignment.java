// SPDX-License-Identifier: MIT
package brel.vesk.audio;

/**
 * One alignment of a reference against a query, as {@code vesk identify
 * --json} lists them under {@code alignments}: the library's score there and
 * where the query's peaks fall.
 *
 * @param offset query window minus reference window (analysis windows)
 * @param score the votes at the offset and its two neighbours
 * @param exact the query peaks that meet a reference peak of their band at
 *     exactly this alignment
 * @param spread the seconds of the query (22 windows each) holding at least
 *     half as many exact peaks as the mean second
 * @param confidence the decision's confidence of this score against the
 *     answer's background
 */
public record Alignment(long offset, long score, long exact, long spread, double confidence) {
    /**
     * Where the query starts in the reference, in seconds: 0 when it would
     * start before the reference's start.
     *
     * @return the start in seconds, at least 0
     */
    public double seconds() {
        return startSeconds(offset);
    }

    /**
     * Where the reference begins in the query, in seconds, when the query
     * starts before it (silence or other audio first); else 0.
     *
     * @return the lead in seconds, at least 0
     */
    public double querySeconds() {
        return offset > 0 ? windowSeconds(offset) : 0.0;
    }

    static double windowSeconds(long windows) {
        return (double) windows * (double) VeskAudio.HOP_SAMPLES / (double) VeskAudio.SAMPLE_RATE;
    }

    static double startSeconds(long offset) {
        return offset > 0 ? 0.0 : windowSeconds(-offset);
    }
}
