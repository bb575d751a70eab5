// SPDX-License-Identifier: MIT
package brel.vesk.audio;

/**
 * One ranked reference of a {@link MatchResult}.
 *
 * @param id the reference's id, as returned by {@link VeskAudio.Index#add}
 * @param offset the best offset in analysis windows: query window minus
 *     reference window, so a query cut {@code k} windows after the start of
 *     the reference has the offset {@code -k}
 * @param score the votes at {@code offset} and its two neighbours (an
 *     unsigned 32-bit count)
 * @param votes all votes the reference received (an unsigned 32-bit count)
 * @param label the label the reference was added with, or null if it was
 *     added without one
 */
public record Match(int id, long offset, long score, long votes, String label) {
    /**
     * A row without a label.
     *
     * @param id the reference's id
     * @param offset the best offset in analysis windows
     * @param score the votes at the offset and its two neighbours
     * @param votes all votes the reference received
     */
    public Match(int id, long offset, long score, long votes) {
        this(id, offset, score, votes, null);
    }

    /**
     * Where the query starts in the reference, in seconds at 44100 Hz:
     * positive when it starts after the reference's start, 0 when it would
     * start before it (the sign of {@code vesk identify --json}'s
     * {@code seconds}).
     *
     * @return the start in seconds, at least 0
     */
    public double seconds() {
        return Alignment.startSeconds(offset);
    }

    /**
     * The offset in seconds at 44100 Hz: where the query starts in the
     * reference, negated.
     *
     * @return {@code offset} windows in seconds
     * @deprecated its sign is the opposite of every other interface's
     *     {@code seconds}; use {@link #seconds()}.
     */
    @Deprecated(since = "0.2")
    public double offsetSeconds() {
        return offset * (double) VeskAudio.HOP_SAMPLES / VeskAudio.SAMPLE_RATE;
    }
}
