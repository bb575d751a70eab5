// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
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
    void readsFilesFromPaths(@TempDir Path dir) throws IOException {
        byte[] wav = TestClips.wavPcm(44100, 1, 16, TestClips.widen(TestClips.to16(TestClips.voices(4))));
        Path file = Files.write(dir.resolve("clip.wav"), wav);
        assertEquals(VeskAudio.decodeWav(wav), VeskAudio.decodeWav(file));
        assertEquals(VeskAudio.signatureWav(wav), VeskAudio.signatureWav(file));
        assertThrows(NoSuchFileException.class, () -> VeskAudio.decodeWav(dir.resolve("missing.wav")));
    }
}
