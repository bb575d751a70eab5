// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Optional;
import java.util.function.IntFunction;

/**
 * The outcome of matching a query against a {@link VeskAudio.Index}: the
 * query's window and peak counts and the references that received votes,
 * ranked by score (highest first), then id, each with its label. Immutable.
 *
 * <p>{@link #best()} is the answer: the top reference if the ranking is
 * convincing by the {@link Confidence} rule, else empty. {@link #top()} is the
 * top row whatever its confidence.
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

    private MatchResult(byte[] stream, IntFunction<String> labels) {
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
        return new MatchResult(stream.clone(), id -> null);
    }

    static MatchResult own(byte[] stream, IntFunction<String> labels) {
        return new MatchResult(stream, labels);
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

    /**
     * How sure the top row is, by {@link Confidence#of} over the query's
     * peaks, the top score and the runner-up's score.
     *
     * @return a value from 0 to 1; 0 without rows
     */
    public double confidence() {
        if (matches.isEmpty()) {
            return 0.0;
        }
        long runnerUp = matches.size() > 1 ? matches.get(1).score() : 0;
        return Confidence.of(Integer.toUnsignedLong(queryPeaks), matches.get(0).score(), runnerUp);
    }

    /**
     * The identified reference: the top row if its {@link #confidence()} is
     * that of a match, so music that is in no reference gives empty.
     *
     * @return the top row, or empty when it does not convince
     */
    public Optional<Match> best() {
        return Confidence.isMatch(confidence()) ? top() : Optional.empty();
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
