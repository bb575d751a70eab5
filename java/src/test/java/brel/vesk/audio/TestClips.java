// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/** Clips and WAV files built by the tests themselves. */
final class TestClips {
    private TestClips() {
    }

    /** Five seconds of the seeded test signal. */
    static int[] voices(long seed) {
        return VeskAudio.voices(seed, 5 * VeskAudio.SAMPLE_RATE);
    }

    /** A canonical 44-byte-header WAV file of integer PCM (tag 1) of 8, 16, 24 or 32 bits. */
    static byte[] wavPcm(int rate, int channels, int bits, int[] samples) {
        int width = bits / 8;
        ByteBuffer data = ByteBuffer.allocate(samples.length * width).order(ByteOrder.LITTLE_ENDIAN);
        for (int s : samples) {
            int v = bits == 8 ? s + 128 : s; // 8-bit WAV samples are unsigned
            for (int k = 0; k < width; k++) {
                data.put((byte) (v >> (8 * k)));
            }
        }
        return wav(1, rate, channels, bits, data.array());
    }

    static byte[] wav(int format, int rate, int channels, int bits, byte[] data) {
        int blockAlign = channels * bits / 8;
        ByteBuffer b = ByteBuffer.allocate(44 + data.length).order(ByteOrder.LITTLE_ENDIAN);
        b.put("RIFF".getBytes(java.nio.charset.StandardCharsets.US_ASCII)).putInt(36 + data.length);
        b.put("WAVE".getBytes(java.nio.charset.StandardCharsets.US_ASCII));
        b.put("fmt ".getBytes(java.nio.charset.StandardCharsets.US_ASCII)).putInt(16);
        b.putShort((short) format).putShort((short) channels).putInt(rate).putInt(rate * blockAlign);
        b.putShort((short) blockAlign).putShort((short) bits);
        b.put("data".getBytes(java.nio.charset.StandardCharsets.US_ASCII)).putInt(data.length).put(data);
        return b.array();
    }

    /** The samples scaled down to 16 bits, as a 16-bit file would hold them. */
    static short[] to16(int[] samples) {
        short[] out = new short[samples.length];
        for (int i = 0; i < samples.length; i++) {
            out[i] = (short) (samples[i] >> 16);
        }
        return out;
    }

    static int[] widen(short[] samples) {
        int[] out = new int[samples.length];
        for (int i = 0; i < samples.length; i++) {
            out[i] = samples[i];
        }
        return out;
    }
}
