// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class WavTest {
    @Test
    void decodesAStereo16BitFile() {
        int[] samples = {1, -1, 300, -300, 32767, -32768};
        DecodedAudio audio = VeskAudio.decodeWav(TestClips.wavPcm(44100, 2, 16, samples));
        ByteBuffer b = ByteBuffer.wrap(audio.bytes());
        assertEquals(40, b.capacity());
        byte[] header = new byte[16];
        b.get(header);
        assertArrayEquals(new byte[] {0, 0, (byte) 0xAC, 0x44, 0, 2, 0, 16, 0, 0, 0, 3, 0, 0, 0, 6}, header);
        b.order(ByteOrder.LITTLE_ENDIAN);
        for (int s : samples) {
            assertEquals(s, b.getInt());
        }
        assertEquals(44100L, audio.sampleRate());
        assertEquals(2, audio.channels());
        assertEquals(16, audio.bitsPerSample());
        assertEquals(3, audio.samplesPerChannel());
        assertArrayEquals(samples, audio.samples());
        assertArrayEquals(Pcm.encode(samples), audio.pcmBytes());
        assertEquals(audio, DecodedAudio.fromBytes(audio.bytes()));
    }

    @Test
    void decodesEmptyDataAndUnsigned8Bit() {
        DecodedAudio empty = VeskAudio.decodeWav(TestClips.wavPcm(8000, 3, 24, new int[0]));
        assertEquals(16, empty.bytes().length);
        assertEquals(8000L, empty.sampleRate());
        assertEquals(3, empty.channels());
        assertEquals(24, empty.bitsPerSample());
        assertEquals(0, empty.samplesPerChannel());
        // The 8-bit byte 0x00 is the sample -128.
        assertArrayEquals(new int[] {-128, 0, 127}, VeskAudio.decodeWav(TestClips.wavPcm(8000, 1, 8,
                new int[] {-128, 0, 127})).samples());
    }

    @Test
    void fingerprintsOnlyAt44100Hz() {
        short[] samples = TestClips.to16(TestClips.voices(21));
        int[] wide = TestClips.widen(samples);
        byte[] at44100 = TestClips.wavPcm(44100, 1, 16, wide);
        assertEquals(VeskAudio.signaturePcm(samples, 1), VeskAudio.signatureWav(at44100),
                "16-bit samples enter at their native scale");

        byte[] at48000 = TestClips.wavPcm(48000, 1, 16, wide);
        assertEquals(48000L, VeskAudio.decodeWav(at48000).sampleRate());
        VeskAudioException e = assertThrows(VeskAudioException.class, () -> VeskAudio.signatureWav(at48000));
        assertEquals(-2, e.getStatus());
        assertEquals("signatureWav", e.getOperation());
        assertTrue(e.getMessage().startsWith("signatureWav failed: ") && e.getMessage().contains("44100"),
                e.getMessage());

        ByteBuffer floats = ByteBuffer.allocate(4 * 8192).order(ByteOrder.LITTLE_ENDIAN);
        for (int i = 0; i < 8192; i++) {
            floats.putFloat((float) Math.sin(i * 0.05) * 0.5f);
        }
        assertEquals(3, VeskAudio.signatureWav(TestClips.wav(3, 44100, 1, 32, floats.array())).windows());
    }

    @Test
    void unreadableFilesFail() {
        byte[][] bad = {new byte[0], "RIFF....WAVEjunk".getBytes(java.nio.charset.StandardCharsets.US_ASCII),
            TestClips.wav(2, 44100, 1, 16, new byte[4])};
        for (byte[] b : bad) {
            VeskAudioException e = assertThrows(VeskAudioException.class, () -> VeskAudio.decodeWav(b));
            assertEquals("decodeWav", e.getOperation());
            assertThrows(VeskAudioException.class, () -> VeskAudio.signatureWav(b));
        }
        assertThrows(NullPointerException.class, () -> VeskAudio.decodeWav((byte[]) null));
        assertThrows(NullPointerException.class, () -> VeskAudio.signatureWav((byte[]) null));
    }

    @Test
    void refusalsNameTheirReason() {
        byte[] ogg = new byte[64];
        System.arraycopy("OggS".getBytes(java.nio.charset.StandardCharsets.US_ASCII), 0, ogg, 0, 4);
        byte[] mp3 = new byte[64];
        System.arraycopy("ID3".getBytes(java.nio.charset.StandardCharsets.US_ASCII), 0, mp3, 0, 3);
        byte[] frameSync = new byte[64];
        frameSync[0] = (byte) 0xFF;
        frameSync[1] = (byte) 0xFB;
        byte[] truncated = Arrays.copyOf(TestClips.wavPcm(44100, 1, 16, new int[100]), 60);
        byte[] adpcm = TestClips.wav(2, 44100, 1, 4, new byte[16]);
        byte[] twelveBit = TestClips.wav(1, 44100, 1, 12, new byte[16]);
        byte[] noFmt = "RIFF\0\0\0\0WAVEdata\0\0\0\0".getBytes(java.nio.charset.StandardCharsets.ISO_8859_1);
        Object[][] cases = {
            {new byte[0], "not a WAV file (it is empty)"},
            {new byte[5], "not a WAV file (truncated: riff header, 5 bytes)"},
            {ogg, "not a WAV file (it looks like an Ogg file)"},
            {mp3, "not a WAV file (it looks like an MP3 file)"},
            {frameSync, "not a WAV file (it looks like an MP3 file)"},
            {new byte[64], "not a WAV file (invalid magic: riff signature)"},
            {truncated, "a damaged WAV file (truncated: riff chunk payload)"},
            {adpcm, "a WAV file of encoding 0x0002 (unsupported: wav audio format tag"},
            {twelveBit, "a WAV file of 12-bit PCM samples (unsupported: wav bit depth"},
            {noFmt, "a damaged WAV file (bad value: missing fmt chunk)"},
        };
        for (Object[] c : cases) {
            byte[] b = (byte[]) c[0];
            for (String op : new String[] {"decodeWav", "signatureWav"}) {
                VeskAudioException e = assertThrows(VeskAudioException.class, op.equals("decodeWav")
                        ? () -> VeskAudio.decodeWav(b) : () -> VeskAudio.signatureWav(b));
                assertTrue(e.getMessage().startsWith(op + " failed: " + c[1]), e.getMessage());
                assertFalse(e.getMessage().contains("memory"), e.getMessage());
            }
        }
        // A readable file at another rate is fingerprinted nowhere, and says so.
        byte[] at16000 = TestClips.wavPcm(16000, 2, 16, new int[2 * 8192]);
        VeskAudioException e = assertThrows(VeskAudioException.class, () -> VeskAudio.signatureWav(at16000));
        assertTrue(e.getMessage().contains("sampled at 16000 Hz; only 44100 Hz"), e.getMessage());
        IllegalArgumentException m = assertThrows(IllegalArgumentException.class, () -> {
            try (VeskAudio.Index index = new VeskAudio.Index()) {
                index.match(VeskAudio.decodeWav(at16000));
            }
        });
        assertTrue(m.getMessage().contains("16000 Hz"), m.getMessage());
    }

    @Test
    void theHeaderCheckAgreesWithTheReaderOnDamagedFiles() {
        // Whatever the reader refuses, the check in Java refuses too (else a
        // damaged file would read as memory running out), and it passes
        // every file the reader takes.
        java.util.Random random = new java.util.Random(18);
        byte[][] seeds = {TestClips.wavPcm(44100, 2, 16, new int[64]), TestClips.wavPcm(8000, 1, 24, new int[9]),
            TestClips.wav(3, 44100, 1, 32, new byte[32]), TestClips.wav(3, 48000, 2, 64, new byte[64])};
        for (int i = 0; i < 3000; i++) {
            byte[] b = seeds[i % seeds.length].clone();
            for (int k = random.nextInt(4); k >= 0; k--) {
                int at = random.nextInt(Math.min(b.length, 44));
                b[at] = random.nextInt(3) == 0 ? 0 : (byte) (b[at] ^ 1 << random.nextInt(8));
            }
            byte[] input = random.nextInt(4) == 0 ? Arrays.copyOf(b, random.nextInt(b.length)) : b;
            boolean read;
            try {
                VeskAudio.decodeWav(input);
                read = true;
            } catch (VeskAudioException e) {
                read = false;
                assertFalse(e.getMessage().contains("memory"), e.getMessage());
            }
            assertEquals(read, WavProbe.probe(input).refusal() == null, "case " + i);
        }
    }

    @Test
    void readsFilesFromPaths(@TempDir Path dir) throws IOException {
        byte[] wav = TestClips.wavPcm(44100, 1, 16, TestClips.widen(TestClips.to16(TestClips.voices(4))));
        Path file = Files.write(dir.resolve("clip.wav"), wav);
        assertEquals(VeskAudio.decodeWav(wav), VeskAudio.decodeWav(file));
        assertEquals(VeskAudio.signatureWav(wav), VeskAudio.signatureWav(file));
        assertThrows(NoSuchFileException.class, () -> VeskAudio.decodeWav(dir.resolve("missing.wav")));
    }
}
