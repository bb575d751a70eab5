// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Indexing files by path, labels in the rows, and answers that may be none. */
class FileIndexTest {
    static final int TRACKS = 5;

    static short[] track(int k) {
        return TestClips.to16(TestClips.voices(200 + k));
    }

    static Path writeTracks(Path dir) throws IOException {
        for (int k = 0; k < TRACKS; k++) {
            Files.write(dir.resolve("track" + k + ".wav"), TestClips.wavPcm(44100, 1, 16, TestClips.widen(track(k))));
        }
        return dir;
    }

    @Test
    void filesAreIndexedByPathAndAnsweredByLabel(@TempDir Path dir) throws IOException {
        writeTracks(dir);
        try (VeskAudio.Index index = new VeskAudio.Index()) {
            for (int k = 0; k < TRACKS; k++) {
                assertEquals(k, index.add(dir.resolve("track" + k + ".wav")));
            }
            assertEquals("track3.wav", index.label(3));
            short[] query = Arrays.copyOfRange(track(3), 9 * VeskAudio.HOP_SAMPLES, 9 * VeskAudio.HOP_SAMPLES + 2 * 44100);
            MatchResult result = index.match(query, 1);
            Match best = result.best().orElseThrow();
            assertEquals(3, best.id());
            assertEquals("track3.wav", best.label());
            assertEquals(-9, best.offset());
            assertTrue(result.confidence() >= Confidence.MATCH_THRESHOLD, "" + result);
            for (Match m : result.matches()) {
                assertEquals("track" + m.id() + ".wav", m.label());
            }
            assertNull(MatchResult.fromBytes(result.bytes()).matches().get(0).label(), "streams carry no labels");
        }
    }

    @Test
    void musicInNoReferenceHasNoBestButATop(@TempDir Path dir) throws IOException {
        writeTracks(dir);
        try (VeskAudio.Index index = new VeskAudio.Index()) {
            for (int k = 0; k < TRACKS; k++) {
                index.add(dir.resolve("track" + k + ".wav"), "t" + k);
            }
            for (long seed = 900; seed < 904; seed++) {
                MatchResult result = index.match(TestClips.to16(TestClips.voices(seed)), 1);
                assertTrue(result.top().isPresent(), "chance votes still rank references");
                assertTrue(result.best().isEmpty(), "seed " + seed + ": " + result.confidence() + " " + result);
            }
            assertTrue(index.match(new int[0], 1).best().isEmpty());
        }
    }

    @Test
    void otherRatesAreRefusedWithTheReason(@TempDir Path dir) throws IOException {
        Path file = dir.resolve("at48k.wav");
        byte[] wav = TestClips.wavPcm(48000, 2, 16, TestClips.widen(track(0)));
        Files.write(file, wav);
        try (VeskAudio.Index index = new VeskAudio.Index()) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> index.add(file));
            assertEquals(file + " is sampled at 48000 Hz; the index takes 44100 Hz audio only, so resample it first",
                    e.getMessage());
            DecodedAudio decoded = VeskAudio.decodeWav(wav);
            e = assertThrows(IllegalArgumentException.class, () -> index.add(decoded, "x"));
            assertTrue(e.getMessage().startsWith("the audio is sampled at 48000 Hz"), e.getMessage());
            assertEquals(0, index.size(), "nothing was added");

            Path junk = dir.resolve("junk.wav");
            Files.write(junk, new byte[] {'R', 'I', 'F', 'F', 0, 0});
            VeskAudioException bad = assertThrows(VeskAudioException.class, () -> index.add(junk));
            assertEquals("Index.add(" + junk + ")", bad.getOperation());
            assertThrows(NoSuchFileException.class, () -> index.add(dir.resolve("missing.wav")));

            Path good = dir.resolve("ok.wav");
            Files.write(good, TestClips.wavPcm(44100, 2, 16, TestClips.widen(track(1))));
            assertEquals(0, index.add(good));
            assertEquals(1, index.add(VeskAudio.decodeWav(good)), "decoded audio at 44100 Hz");
            assertNull(index.label(1));
        }
    }

    @Test
    @SuppressWarnings("deprecation")
    void oldAccessorsAreAliases() {
        int[] clip = TestClips.voices(5);
        Signature sig = VeskAudio.signaturePcm(clip, 1);
        assertEquals(sig.windows(), sig.frames());
        Peak p = sig.peaks().get(0);
        assertEquals(p.window(), p.frame());
        DecodedAudio audio = VeskAudio.decodeWav(TestClips.wavPcm(44100, 2, 16, new int[] {1, 2, 3, 4, 5, 6}));
        assertEquals(3, audio.samplesPerChannel());
        assertEquals(audio.samplesPerChannel(), audio.frames());
        try (VeskAudio.Index index = new VeskAudio.Index()) {
            index.add(clip, 1);
            MatchResult result = index.match(clip, 1);
            assertEquals(sig.windows(), result.queryWindows());
            assertEquals(result.queryWindows(), result.queryFrames());
        }
    }
}
