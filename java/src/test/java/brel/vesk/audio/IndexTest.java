// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.ref.WeakReference;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;

class IndexTest {
    static final int[][] REFERENCES = {TestClips.voices(100), TestClips.voices(101), TestClips.voices(102)};

    /** Three seconds of a reference, starting {@code window} analysis windows in. */
    static int[] cut(int[] clip, int window) {
        int start = window * VeskAudio.HOP_SAMPLES;
        return Arrays.copyOfRange(clip, start, start + 3 * VeskAudio.SAMPLE_RATE);
    }

    static VeskAudio.Index withReferences() {
        VeskAudio.Index index = new VeskAudio.Index();
        for (int[] r : REFERENCES) {
            index.add(r, 1);
        }
        return index;
    }

    @Test
    void findsTheReferenceAndOffsetOfACut() {
        try (VeskAudio.Index index = new VeskAudio.Index()) {
            for (int i = 0; i < REFERENCES.length; i++) {
                assertEquals(i, index.add(REFERENCES[i], 1), "ids count the clips added before");
            }
            assertEquals(3, index.size());
            for (int id = 0; id < REFERENCES.length; id++) {
                int[] query = cut(REFERENCES[id], 7);
                MatchResult result = index.match(query, 1);
                Signature sig = VeskAudio.signaturePcm(query, 1);
                assertEquals(sig.windows(), result.queryWindows());
                assertEquals(sig.peaks().size(), result.queryPeaks());
                assertTrue(result.matches().size() <= 3);
                Match best = result.best().orElseThrow();
                assertEquals(id, best.id());
                assertEquals(-7, best.offset());
                assertEquals(7 * 2048 / 44100.0, best.seconds(), 1e-12);
                assertEquals(-best.seconds(), deprecatedOffsetSeconds(best), 0.0);
                assertTrue(best.votes() >= best.score() && best.score() > result.queryPeaks() / 2, "" + best);
                assertEquals(result, MatchResult.fromBytes(result.bytes()));
            }
        }
    }

    @Test
    void wholeClipMatchesItselfAtOffsetZero() {
        try (VeskAudio.Index index = new VeskAudio.Index()) {
            assertEquals(0, index.add(REFERENCES[0], 1));
            assertEquals(1, index.add(REFERENCES[0], 1));
            List<Match> rows = index.match(Pcm.encode(REFERENCES[0]), 1).matches();
            assertEquals(2, rows.size());
            Match first = rows.get(0);
            assertEquals(new Match(0, 0, first.score(), first.votes()), first);
            assertEquals(new Match(1, 0, first.score(), first.votes()), rows.get(1), "copies differ only in id");
        }
    }

    @Test
    void emptyIndexShortQueryAndLateAdds() {
        try (VeskAudio.Index index = new VeskAudio.Index()) {
            MatchResult none = index.match(REFERENCES[1], 1);
            assertEquals(List.of(), none.matches());
            assertTrue(none.best().isEmpty());
            assertEquals(VeskAudio.signaturePcm(REFERENCES[1], 1).windows(), none.queryWindows());

            assertEquals(0, index.add(new int[100], 1), "a clip too short for a window still takes an id");
            assertEquals(1, index.add(REFERENCES[1], 1));
            assertEquals(1, index.match(REFERENCES[1], 1).best().orElseThrow().id(), "added after the first match");

            MatchResult tiny = index.match(new int[4095], 1);
            assertEquals(0, tiny.queryWindows());
            assertEquals(0, tiny.queryPeaks());
            assertEquals(List.of(), tiny.matches());
        }
    }

    @Test
    void refusedAddsTakeNoId() {
        try (VeskAudio.Index index = new VeskAudio.Index()) {
            assertThrows(IllegalArgumentException.class, () -> index.add(new int[3], 2));
            assertThrows(IllegalArgumentException.class, () -> index.add(new byte[6], 1));
            assertThrows(IllegalArgumentException.class, () -> index.add(REFERENCES[0], 0));
            assertThrows(NullPointerException.class, () -> index.add((int[]) null, 1));
            assertThrows(IllegalArgumentException.class, () -> index.match(new int[3], 2));
            assertEquals(0, index.size());
            assertEquals(0, index.add(new short[] {1, 2}, 2));
        }
    }

    @Test
    void closeIsIdempotentAndFinal() {
        VeskAudio.Index index = withReferences();
        index.close();
        index.close();
        assertTrue(index.isClosed());
        assertEquals("VeskAudio.Index[closed]", index.toString());
        byte[] pcm = Pcm.encode(REFERENCES[0]);
        assertThrows(IllegalStateException.class, () -> index.add(pcm, 1));
        assertThrows(IllegalStateException.class, () -> index.match(pcm, 1));
        assertThrows(IllegalStateException.class, index::size);
    }

    @Test
    void anUnclosedIndexCanBeCollected() throws InterruptedException {
        // If the cleaning action held on to its index, the index would never
        // become unreachable and its handle would never be freed.
        WeakReference<VeskAudio.Index> ref = new WeakReference<>(withReferences());
        for (int i = 0; i < 200 && ref.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        assertNull(ref.get());
    }

    @SuppressWarnings("deprecation")
    private static double deprecatedOffsetSeconds(Match m) {
        return m.offsetSeconds();
    }
}
