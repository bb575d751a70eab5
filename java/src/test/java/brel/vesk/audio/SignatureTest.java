// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.util.List;
import org.junit.jupiter.api.Test;

class SignatureTest {
    private static final int[] CLIP = TestClips.voices(11);

    @Test
    void emptyClipHasNoWindowsAndNoPeaks() {
        Signature sig = VeskAudio.signaturePcm(new byte[0], 1);
        assertEquals(0, sig.windows());
        assertEquals(List.of(), sig.peaks());
        assertEquals(0L, sig.firstBandMask());
        assertArrayEquals(new byte[16], sig.bytes());
    }

    @Test
    void parsedFieldsAgreeWithTheStream() {
        Signature sig = VeskAudio.signaturePcm(CLIP, 1);
        assertEquals((CLIP.length - 4096) / 2048 + 1, sig.windows());
        List<Peak> peaks = sig.peaks();
        assertTrue(peaks.size() > 50, "the test signal has peaks");
        long mask = 0;
        for (int i = 0; i < peaks.size(); i++) {
            Peak p = peaks.get(i);
            assertTrue(p.window() >= 0 && p.window() < sig.windows() && p.band() >= 0 && p.band() <= 58, "" + p);
            if (i > 0) {
                Peak q = peaks.get(i - 1);
                assertTrue(q.window() < p.window() || q.window() == p.window() && q.band() < p.band(), "ascending");
            }
            if (i == 0 || peaks.get(i - 1).window() != p.window()) {
                mask |= 1L << p.band();
            }
        }
        assertEquals(mask, sig.firstBandMask());
        ByteBuffer b = ByteBuffer.wrap(sig.bytes());
        assertEquals(16 + 6 * peaks.size(), b.capacity());
        Peak last = peaks.get(peaks.size() - 1);
        assertEquals(last.window(), b.getInt(b.capacity() - 6));
        assertEquals(last.band(), b.getShort(b.capacity() - 2));
    }

    @Test
    void overloadsAndChannelLayoutsAgree() {
        Signature fromInts = VeskAudio.signaturePcm(CLIP, 1);
        assertEquals(fromInts, VeskAudio.signaturePcm(Pcm.encode(CLIP), 1));
        assertEquals(fromInts, VeskAudio.signaturePcm(CLIP, 1), "repeatable");
        int[] stereo = new int[2 * CLIP.length];
        for (int i = 0; i < CLIP.length; i++) {
            stereo[2 * i] = CLIP[i];
            stereo[2 * i + 1] = CLIP[i];
        }
        assertEquals(fromInts, VeskAudio.signaturePcm(stereo, 2), "two equal channels mix to the one");
        short[] small = TestClips.to16(CLIP);
        assertEquals(VeskAudio.signaturePcm(TestClips.widen(small), 1), VeskAudio.signaturePcm(small, 1));
        assertNotEquals(fromInts, VeskAudio.signaturePcm(TestClips.voices(12), 1));
    }

    @Test
    void invalidArgumentsAreRefusedInJava() {
        byte[] pcm = Pcm.encode(CLIP);
        assertThrows(NullPointerException.class, () -> VeskAudio.signaturePcm((byte[]) null, 1));
        assertThrows(NullPointerException.class, () -> VeskAudio.signaturePcm((int[]) null, 1));
        for (int channels : new int[] {0, -1, 65536, Integer.MIN_VALUE}) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                    () -> VeskAudio.signaturePcm(pcm, channels));
            assertTrue(e.getMessage().contains("channels"), e.getMessage());
        }
        assertThrows(IllegalArgumentException.class, () -> VeskAudio.signaturePcm(new byte[6], 1));
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                () -> VeskAudio.signaturePcm(new int[] {1, 2}, 3));
        assertTrue(e.getMessage().contains("whole number of frames"), e.getMessage());
    }

    @Test
    void bytesAreACopyAndRoundTrip() {
        Signature sig = VeskAudio.signaturePcm(CLIP, 1);
        byte[] b = sig.bytes();
        b[0] ^= 1;
        assertArrayEquals(VeskAudio.signaturePcm(CLIP, 1).bytes(), sig.bytes());
        b[0] ^= 1;
        assertEquals(sig, Signature.fromBytes(b));
        assertThrows(UnsupportedOperationException.class, () -> sig.peaks().clear());
    }

    @Test
    void malformedStreamsAreRefused() {
        byte[] good = VeskAudio.signaturePcm(CLIP, 1).bytes();
        byte[][] bad = {new byte[15], java.util.Arrays.copyOf(good, good.length - 1),
            java.util.Arrays.copyOf(good, good.length + 6)};
        for (byte[] b : bad) {
            assertThrows(IllegalArgumentException.class, () -> Signature.fromBytes(b), "" + b.length);
        }
        byte[] hugeCount = new byte[16];
        ByteBuffer.wrap(hugeCount).putInt(4, -1);
        assertThrows(IllegalArgumentException.class, () -> Signature.fromBytes(hugeCount));
    }

    @Test
    void voicesAreRepeatableAndValidated() {
        assertArrayEquals(VeskAudio.voicesPcm(5, 10000), VeskAudio.voicesPcm(5, 10000));
        assertArrayEquals(Pcm.encode(VeskAudio.voices(5, 10000)), VeskAudio.voicesPcm(5, 10000));
        assertEquals(0, VeskAudio.voicesPcm(5, 0).length);
        assertThrows(IllegalArgumentException.class, () -> VeskAudio.voicesPcm(5, -1));
        assertThrows(IllegalArgumentException.class, () -> VeskAudio.voicesPcm(5, Pcm.MAX_SAMPLES + 1));
    }

    @Test
    void pcmConversions() {
        int[] samples = {0, 1, -1, Integer.MIN_VALUE, Integer.MAX_VALUE};
        byte[] pcm = Pcm.encode(samples);
        assertArrayEquals(new byte[] {0, 0, 0, 0, 1, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, (byte) 0x80,
            -1, -1, -1, 0x7F}, pcm);
        assertArrayEquals(samples, Pcm.decode(pcm));
        assertArrayEquals(Pcm.encode(new int[] {-32768, 32767, -1}), Pcm.encode(new short[] {-32768, 32767, -1}));
        assertThrows(IllegalArgumentException.class, () -> Pcm.decode(new byte[5]));
    }
}
