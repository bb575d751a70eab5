// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.util.List;
import java.util.Optional;

/**
 * The answer of a {@link ReferenceLibrary} for one query, as one entry of
 * {@code queries} in {@code vesk identify --json}: the candidates best
 * confidence first, one per recording, and whether the first is a match.
 * Immutable.
 */
public final class Identification {
    private final long queryWindows;
    private final long queryPeaks;
    private final List<Candidate> candidates;
    private final List<Alignment> alignments;
    private final List<String> also;
    private final boolean match;

    Identification(long queryWindows, long queryPeaks, List<Candidate> candidates, List<Alignment> alignments,
            List<String> also, boolean match) {
        this.queryWindows = queryWindows;
        this.queryPeaks = queryPeaks;
        this.candidates = List.copyOf(candidates);
        this.alignments = List.copyOf(alignments);
        this.also = List.copyOf(also);
        this.match = match;
    }

    /**
     * The query's analysis windows.
     *
     * @return the window count; 0 for a query shorter than one window
     */
    public long queryWindows() {
        return queryWindows;
    }

    /**
     * The query's peaks.
     *
     * @return the peak count
     */
    public long queryPeaks() {
        return queryPeaks;
    }

    /**
     * The candidates the decision judged (the best ten rows of the ranking),
     * best confidence first, only the first of each recording. The first
     * one's offset is the answer's chosen alignment.
     *
     * @return an unmodifiable list, empty when no reference shares a peak with
     *     the query
     */
    public List<Candidate> candidates() {
        return candidates;
    }

    /**
     * The alignments of the first candidate's reference that explain the
     * query almost as well, the chosen one first (repeating music has several).
     *
     * @return an unmodifiable list, empty without candidates
     */
    public List<Alignment> alignments() {
        return alignments;
    }

    /**
     * The names of the other library entries holding the first candidate's
     * recording, in id order.
     *
     * @return an unmodifiable list
     */
    public List<String> also() {
        return also;
    }

    /**
     * The confidence of the answer: the first candidate's.
     *
     * @return at least 0; 0 without candidates
     */
    public double confidence() {
        return candidates.isEmpty() ? 0.0 : candidates.get(0).confidence();
    }

    /**
     * Whether the first candidate's confidence reaches the threshold.
     *
     * @return true for a match
     */
    public boolean isMatch() {
        return match;
    }

    /**
     * The answer: the first candidate when it is a match.
     *
     * @return that candidate, or empty for "no match"
     */
    public Optional<Candidate> best() {
        return match ? Optional.of(candidates.get(0)) : Optional.empty();
    }

    /**
     * The answer's status as the tool names it.
     *
     * @return {@code "match"}, {@code "no match"} or {@code "too short"}
     */
    public String status() {
        return queryWindows == 0 ? "too short" : match ? "match" : "no match";
    }

    @Override
    public String toString() {
        return "Identification[" + status() + ", queryWindows=" + queryWindows + ", candidates=" + candidates + "]";
    }
}
