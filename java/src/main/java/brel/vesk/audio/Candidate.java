// SPDX-License-Identifier: MIT
package brel.vesk.audio;

/**
 * One candidate of an {@link Identification}: a reference, where the query
 * lies in it and how sure the decision is, as one row of {@code candidates}
 * in {@code vesk identify --json}.
 *
 * @param reference the library entry
 * @param offset query window minus reference window, in analysis windows
 *     (the answer's chosen alignment for the first candidate)
 * @param score the votes at the offset and its two neighbours
 * @param votes all votes the reference received
 * @param confidence this candidate's own evidence that it is not chance, in
 *     decimal digits (see {@link Confidence}); never a comparison with
 *     another row
 */
public record Candidate(Reference reference, long offset, long score, long votes, double confidence) {
    /**
     * Where the query starts in the reference, in seconds, positive when it
     * starts after the reference's start; 0 when it would start before it.
     *
     * @return the start in seconds, at least 0
     */
    public double seconds() {
        return Alignment.startSeconds(offset);
    }

    /**
     * Where the reference begins in the query, in seconds, when the query
     * starts before the reference; else 0.
     *
     * @return the lead in seconds, at least 0
     */
    public double querySeconds() {
        return offset > 0 ? Alignment.windowSeconds(offset) : 0.0;
    }
}
