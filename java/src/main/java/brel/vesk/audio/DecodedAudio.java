// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.nio.ByteOrder;
import java.util.Arrays;

/**
 * The samples and format of a decoded WAV file. Integer PCM of 8, 16 and 24
 * bits keeps its native scale; 32-bit integer and all float files span the
 * full signed 32-bit range. Immutable.
 *
 * <p>Its stream form ({@link #bytes()}) has a big-endian header of sample
 * rate (u32), channels (u16), bits per sample (u16), frame count (u32) and
 * sample count (u32), followed by the samples as 4-byte little-endian
 * integers, interleaved.
 */
public final class DecodedAudio {
    private static final int HEADER = 16;

    private final byte[] stream;
    private final long sampleRate;
    private final int channels;
    private final int bitsPerSample;
    private final int samplesPerChannel;
    private final int[] samples;

    private DecodedAudio(byte[] stream) {
        StreamReader in = new StreamReader(stream, "decoded-audio");
        in.expectAtLeast(HEADER);
        sampleRate = in.u32();
        channels = in.u16();
        bitsPerSample = in.u16();
        samplesPerChannel = in.count("frame count");
        int count = in.count("sample count");
        in.expectLength(HEADER, 4, count);
        if ((long) samplesPerChannel * channels != count) {
            throw in.malformed("has " + count + " samples, not " + samplesPerChannel + " per channel of " + channels
                    + " channels");
        }
        samples = new int[count];
        in.rest().order(ByteOrder.LITTLE_ENDIAN).asIntBuffer().get(samples);
        this.stream = stream;
    }

    /**
     * Reads a decoded-audio stream, as {@link #bytes()} gives it.
     *
     * @throws IllegalArgumentException if the bytes are not a decoded-audio stream
     */
    public static DecodedAudio fromBytes(byte[] stream) {
        return new DecodedAudio(stream.clone());
    }

    static DecodedAudio own(byte[] stream) {
        return new DecodedAudio(stream);
    }

    /** The sample rate in hertz, as the file states it (an unsigned 32-bit value). */
    public long sampleRate() {
        return sampleRate;
    }

    public int channels() {
        return channels;
    }

    /** The bits per sample as stored in the file: 8, 16, 24 or 32 for integers, 32 or 64 for floats. */
    public int bitsPerSample() {
        return bitsPerSample;
    }

    /**
     * The number of samples of each channel.
     *
     * @return the samples per channel
     */
    public int samplesPerChannel() {
        return samplesPerChannel;
    }

    /**
     * The number of samples of each channel.
     *
     * @return {@link #samplesPerChannel()}
     * @deprecated "frames" means analysis windows in {@link Signature} and {@link MatchResult}; use
     *     {@link #samplesPerChannel()}.
     */
    @Deprecated(since = "0.2")
    public int frames() {
        return samplesPerChannel;
    }

    /**
     * The duration in seconds at the file's sample rate.
     *
     * @return samples per channel divided by the sample rate
     */
    public double seconds() {
        return (double) samplesPerChannel / sampleRate;
    }

    /** A copy of the interleaved samples. */
    public int[] samples() {
        return samples.clone();
    }

    /**
     * The samples as PCM bytes, ready for {@link VeskAudio#signaturePcm(byte[], int)}
     * or {@link VeskAudio.Index#add(byte[], int)} with {@link #channels()}.
     */
    public byte[] pcmBytes() {
        return Arrays.copyOfRange(stream, HEADER, stream.length);
    }

    /** A copy of the decoded-audio stream. */
    public byte[] bytes() {
        return stream.clone();
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof DecodedAudio other && Arrays.equals(stream, other.stream);
    }

    @Override
    public int hashCode() {
        return Arrays.hashCode(stream);
    }

    @Override
    public String toString() {
        return "DecodedAudio[sampleRate=" + sampleRate + ", channels=" + channels
                + ", bitsPerSample=" + bitsPerSample + ", samplesPerChannel=" + samplesPerChannel + "]";
    }
}
