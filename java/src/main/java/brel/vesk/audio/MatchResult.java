// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Optional;

/**
 * The outcome of matching a query against a {@link VeskAudio.Index}: the
 * query's window and peak counts and the references that received votes,
 * ranked by score (highest first), then id. Immutable.
 *
 * <p>Its stream form ({@link #bytes()}) is big-endian: query window count
 * (u32), query peak count (u32), row count (u32), then 20-byte rows of id
 * (u32), offset (i64), score (u32) and votes (u32).
 */
public final class MatchResult {
    private static final int HEADER = 12;
    private static final int ROW = 20;

    private final byte[] stream;
    private final int queryFrames;
    private final int queryPeaks;
    private final List<Match> matches;

    private MatchResult(byte[] stream) {
        StreamReader in = new StreamReader(stream, "match");
        in.expectAtLeast(HEADER);
        queryFrames = in.count("query window count");
        queryPeaks = in.count("query peak count");
        int n = in.count("row count");
        in.expectLength(HEADER, ROW, n);
        List<Match> list = new ArrayList<>(n);
        for (int i = 0; i < n; i++) {
            list.add(new Match(in.count("id"), in.i64(), in.u32(), in.u32()));
        }
        this.stream = stream;
        this.matches = Collections.unmodifiableList(list);
    }

    /**
     * Reads a match stream, as {@link #bytes()} gives it.
     *
     * @throws IllegalArgumentException if the bytes are not a match stream
     */
    public static MatchResult fromBytes(byte[] stream) {
        return new MatchResult(stream.clone());
    }

    static MatchResult own(byte[] stream) {
        return new MatchResult(stream);
    }

    /** The number of analysis windows of the query. */
    public int queryFrames() {
        return queryFrames;
    }

    /** The number of peaks of the query. */
    public int queryPeaks() {
        return queryPeaks;
    }

    /** The ranked references; unmodifiable, empty when no reference got a vote. */
    public List<Match> matches() {
        return matches;
    }

    /** The highest-ranked reference, if any got a vote. */
    public Optional<Match> best() {
        return matches.isEmpty() ? Optional.empty() : Optional.of(matches.get(0));
    }

    /** A copy of the match stream. */
    public byte[] bytes() {
        return stream.clone();
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof MatchResult other && Arrays.equals(stream, other.stream);
    }

    @Override
    public int hashCode() {
        return Arrays.hashCode(stream);
    }

    @Override
    public String toString() {
        return "MatchResult[queryFrames=" + queryFrames + ", queryPeaks=" + queryPeaks
                + ", matches=" + matches + "]";
    }
}
