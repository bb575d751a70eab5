// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Optional;
import java.util.function.IntFunction;
import java.util.function.IntToLongFunction;

/**
 * The outcome of matching a query against a {@link VeskAudio.Index}: the
 * query's window and peak counts and the references that received votes,
 * ranked by score (highest first), then id, each with its label. Immutable.
 *
 * <p>{@link #best()} is the answer: of the best ten rows, the one with the
 * most evidence by the {@link Confidence} rule, if that is a match, else
 * empty. {@link #top()} is the top row whatever its confidence.
 *
 * <p>Its stream form ({@link #bytes()}) is big-endian: query window count
 * (u32), query peak count (u32), row count (u32), then 20-byte rows of id
 * (u32), offset (i64), score (u32) and votes (u32). Labels are not part of it.
 */
public final class MatchResult {
    private static final int HEADER = 12;
    private static final int ROW = 20;

    private final byte[] stream;
    private final int queryWindows;
    private final int queryPeaks;
    private final List<Match> matches;
    private final IntToLongFunction refWindows;
    private final long libraryWindows;
    private final long references;

    /** The rows the decision judges. */
    private static final int DECISION_ROWS = 10;

    private MatchResult(byte[] stream, IntFunction<String> labels, IntToLongFunction refWindows, long references,
            long libraryWindows) {
        this.refWindows = refWindows;
        this.references = references;
        this.libraryWindows = libraryWindows;
        StreamReader in = new StreamReader(stream, "match");
        in.expectAtLeast(HEADER);
        queryWindows = in.count("query window count");
        queryPeaks = in.count("query peak count");
        int n = in.count("row count");
        in.expectLength(HEADER, ROW, n);
        List<Match> list = new ArrayList<>(n);
        for (int i = 0; i < n; i++) {
            int id = in.count("id");
            list.add(new Match(id, in.i64(), in.u32(), in.u32(), labels.apply(id)));
        }
        this.stream = stream;
        this.matches = Collections.unmodifiableList(list);
    }

    /**
     * Reads a match stream, as {@link #bytes()} gives it; its rows have no labels.
     *
     * @param stream the match stream
     * @return the result it holds
     * @throws IllegalArgumentException if the bytes are not a match stream
     */
    public static MatchResult fromBytes(byte[] stream) {
        // Without the index, each reference is taken to be as long as the
        // query and the library to hold as many references as rows.
        MatchResult probe = new MatchResult(stream.clone(), id -> null, id -> 0, 0, 0);
        long qw = Integer.toUnsignedLong(probe.queryWindows);
        long n = probe.matches.size();
        return new MatchResult(probe.stream, id -> null, id -> qw, n, n * qw);
    }

    static MatchResult own(byte[] stream, IntFunction<String> labels, IntToLongFunction refWindows, long references,
            long libraryWindows) {
        return new MatchResult(stream, labels, refWindows, references, libraryWindows);
    }

    /**
     * The number of analysis windows of the query.
     *
     * @return the query's window count
     */
    public int queryWindows() {
        return queryWindows;
    }

    /**
     * The number of analysis windows of the query.
     *
     * @return {@link #queryWindows()}
     * @deprecated "frames" also means samples per channel in {@link DecodedAudio}; use {@link #queryWindows()}.
     */
    @Deprecated(since = "0.2")
    public int queryFrames() {
        return queryWindows;
    }

    /**
     * The number of peaks of the query.
     *
     * @return the query's peak count
     */
    public int queryPeaks() {
        return queryPeaks;
    }

    /**
     * The ranked references.
     *
     * @return an unmodifiable list, empty when no reference got a vote
     */
    public List<Match> matches() {
        return matches;
    }

    /**
     * The highest-ranked reference, however weak its lead.
     *
     * @return the first row, or empty when no reference got a vote
     */
    public Optional<Match> top() {
        return matches.isEmpty() ? Optional.empty() : Optional.of(matches.get(0));
    }

    private double evidence(Match m) {
        double n = Confidence.comparisons(references, libraryWindows, Integer.toUnsignedLong(queryWindows), 1);
        return Confidence.rowEvidence(m.score(), m.votes(), Integer.toUnsignedLong(queryWindows),
                refWindows.applyAsLong(m.id()), n);
    }

    private int answer() {
        int best = 0;
        double most = -1.0;
        for (int i = 0; i < matches.size() && i < DECISION_ROWS; i++) {
            double e = evidence(matches.get(i));
            if (e > most) {
                most = e;
                best = i;
            }
        }
        return best;
    }

    /**
     * The confidence of the answer: the evidence, in decimal digits, that the
     * best of the top rows is not chance ({@link Confidence#rowEvidence}).
     *
     * @return at least 0; 0 without rows
     */
    public double confidence() {
        return matches.isEmpty() ? 0.0 : evidence(matches.get(answer()));
    }

    /**
     * The identified reference: of the top rows the one with the most
     * evidence, if its {@link #confidence()} is that of a match, so music that
     * is in no reference gives empty.
     *
     * @return that row, or empty when it does not convince
     */
    public Optional<Match> best() {
        return Confidence.isMatch(confidence()) ? Optional.of(matches.get(answer())) : Optional.empty();
    }

    /**
     * A copy of the match stream.
     *
     * @return the stream's bytes
     */
    public byte[] bytes() {
        return stream.clone();
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof MatchResult other && Arrays.equals(stream, other.stream) && matches.equals(other.matches);
    }

    @Override
    public int hashCode() {
        return Arrays.hashCode(stream);
    }

    @Override
    public String toString() {
        return "MatchResult[queryWindows=" + queryWindows + ", queryPeaks=" + queryPeaks
                + ", matches=" + matches + "]";
    }
}
