// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * The fingerprint of a clip: its number of analysis windows and its peaks,
 * ascending by window, then band. Immutable.
 *
 * <p>Its stream form ({@link #bytes()}) is big-endian: window count (u32),
 * peak count (u32), first-band mask (u64), then 6 bytes per peak, window
 * (u32) and band (u16).
 */
public final class Signature {
    private static final int HEADER = 16;
    private static final int PEAK = 6;

    private final byte[] stream;
    private final int windows;
    private final long firstBandMask;
    private final List<Peak> peaks;

    private Signature(byte[] stream) {
        StreamReader in = new StreamReader(stream, "signature");
        in.expectAtLeast(HEADER);
        windows = in.count("window count");
        int n = in.count("peak count");
        firstBandMask = in.i64();
        in.expectLength(HEADER, PEAK, n);
        List<Peak> list = new ArrayList<>(n);
        for (int i = 0; i < n; i++) {
            list.add(new Peak(in.count("peak window"), in.u16()));
        }
        this.stream = stream;
        this.peaks = Collections.unmodifiableList(list);
    }

    /**
     * Reads a signature stream, as {@link #bytes()} gives it.
     *
     * @throws IllegalArgumentException if the bytes are not a signature stream
     */
    public static Signature fromBytes(byte[] stream) {
        return new Signature(stream.clone());
    }

    /** Takes over a stream that the library has just returned. */
    static Signature own(byte[] stream) {
        return new Signature(stream);
    }

    /**
     * The number of analysis windows: 4096 samples per channel each, one
     * every 2048; 0 for a clip shorter than 4096 samples per channel.
     *
     * @return the window count
     */
    public int windows() {
        return windows;
    }

    /**
     * The number of analysis windows.
     *
     * @return {@link #windows()}
     * @deprecated "frames" also means samples per channel in {@link DecodedAudio}; use {@link #windows()}.
     */
    @Deprecated(since = "0.2")
    public int frames() {
        return windows;
    }

    /** The peaks, ascending by window, then band; unmodifiable. */
    public List<Peak> peaks() {
        return peaks;
    }

    /** Bit {@code b} is set when {@code b} is the lowest peak band of some window. */
    public long firstBandMask() {
        return firstBandMask;
    }

    /** A copy of the signature stream. */
    public byte[] bytes() {
        return stream.clone();
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof Signature other && Arrays.equals(stream, other.stream);
    }

    @Override
    public int hashCode() {
        return Arrays.hashCode(stream);
    }

    @Override
    public String toString() {
        return "Signature[windows=" + windows + ", peaks=" + peaks.size()
                + ", firstBandMask=0x" + Long.toHexString(firstBandMask) + "]";
    }
}
