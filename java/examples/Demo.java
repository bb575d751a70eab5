// SPDX-License-Identifier: MIT
// Builds a small reference index from synthesised clips and identifies a
// query cut from one of them. Run with the jar on the class path:
//
//   java -Djava.library.path=DIR_OF_LIBVESK_AUDIO -cp vesk_audio.jar:. Demo
import brel.vesk.audio.Match;
import brel.vesk.audio.MatchResult;
import brel.vesk.audio.Signature;
import brel.vesk.audio.VeskAudio;
import java.util.Arrays;

public final class Demo {
    public static void main(String[] args) {
        int seconds = 8;
        int[][] references = new int[3][];
        for (int i = 0; i < references.length; i++) {
            references[i] = VeskAudio.voices(1000 + i, seconds * VeskAudio.SAMPLE_RATE);
        }

        Signature sig = VeskAudio.signaturePcm(references[0], 1);
        System.out.println("reference 0: " + sig.windows() + " windows, " + sig.peaks().size() + " peaks");

        try (VeskAudio.Index index = new VeskAudio.Index()) {
            for (int[] clip : references) {
                int id = index.add(clip, 1);
                System.out.println("added reference " + id);
            }
            // Three seconds of reference 1, starting five windows in.
            int start = 5 * VeskAudio.HOP_SAMPLES;
            int[] query = Arrays.copyOfRange(references[1], start, start + 3 * VeskAudio.SAMPLE_RATE);
            MatchResult result = index.match(query, 1);
            System.out.println("query: " + result.queryWindows() + " windows, " + result.queryPeaks() + " peaks");
            for (Match m : result.matches()) {
                System.out.println("  id " + m.id() + ": offset " + m.offset() + ", score " + m.score()
                        + ", votes " + m.votes());
            }
            Match best = result.best().orElseThrow();
            System.out.printf("best match: id %d at offset %d (%.3f s into it)%n", best.id(), best.offset(),
                    best.seconds());
        }
    }
}
