// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Objects;

/**
 * Conversions between Java sample arrays and PCM bytes, the layout in which
 * the library takes clips: 4-byte two's-complement little-endian samples,
 * interleaved by channel, at 44100 Hz.
 */
public final class Pcm {
    /** The most samples whose bytes fit one Java array. */
    public static final int MAX_SAMPLES = Integer.MAX_VALUE / 4;

    private Pcm() {
    }

    /** The samples as PCM bytes. */
    public static byte[] encode(int[] samples) {
        Objects.requireNonNull(samples, "samples");
        checkCount(samples.length);
        ByteBuffer out = ByteBuffer.allocate(samples.length * 4).order(ByteOrder.LITTLE_ENDIAN);
        out.asIntBuffer().put(samples);
        return out.array();
    }

    /**
     * 16-bit samples as PCM bytes, at their native scale (each sample keeps
     * its value, as the library's WAV reader keeps the samples of a 16-bit
     * file), so a clip fingerprints the same as the 16-bit WAV file holding it.
     */
    public static byte[] encode(short[] samples) {
        Objects.requireNonNull(samples, "samples");
        checkCount(samples.length);
        ByteBuffer out = ByteBuffer.allocate(samples.length * 4).order(ByteOrder.LITTLE_ENDIAN);
        for (short s : samples) {
            out.putInt(s);
        }
        return out.array();
    }

    /**
     * PCM bytes as samples.
     *
     * @throws IllegalArgumentException if the length is not a multiple of 4
     */
    public static int[] decode(byte[] pcm) {
        Objects.requireNonNull(pcm, "pcm");
        if (pcm.length % 4 != 0) {
            throw new IllegalArgumentException("PCM length must be a multiple of 4 bytes, got " + pcm.length);
        }
        int[] samples = new int[pcm.length / 4];
        ByteBuffer.wrap(pcm).order(ByteOrder.LITTLE_ENDIAN).asIntBuffer().get(samples);
        return samples;
    }

    private static void checkCount(int count) {
        if (count > MAX_SAMPLES) {
            throw new IllegalArgumentException(count + " samples do not fit one PCM byte array (at most "
                    + MAX_SAMPLES + ")");
        }
    }
}
