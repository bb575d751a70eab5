// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import java.util.Locale;

/**
 * A command for the tests: identifies WAV queries against a library as
 * {@code vesk identify --json} does, and prints the answers as JSON in the
 * tool's keys, so a test can compare the two. Exit 4 when the library does
 * not open (its message on stdout as {@code error}).
 */
public final class IdentifyJson {
    private IdentifyJson() {
    }

    public static void main(String[] args) {
        StringBuilder out = new StringBuilder();
        try (ReferenceLibrary lib = ReferenceLibrary.open(Path.of(args[0]))) {
            out.append("{\"references\": ").append(lib.size()).append(", \"queries\": [");
            for (int i = 1; i < args.length; i++) {
                out.append(i > 1 ? ", " : "").append(answer(lib, args[i]));
            }
            out.append("]}");
        } catch (IOException e) {
            System.out.println("{\"error\": " + quote(e.getMessage()) + "}");
            System.exit(4);
        }
        System.out.println(out);
    }

    private static String answer(ReferenceLibrary lib, String query) {
        StringBuilder j = new StringBuilder("{\"query\": " + quote(query));
        Identification a;
        try {
            a = lib.identify(VeskAudio.decodeWav(Path.of(query)));
        } catch (IOException | RuntimeException e) {
            return j.append(", \"status\": \"unreadable\", \"error\": ").append(quote(e.getMessage())).append("}")
                    .toString();
        }
        j.append(", \"status\": ").append(quote(a.status())).append(", \"windows\": ").append(a.queryWindows())
                .append(", \"peaks\": ").append(a.queryPeaks()).append(", \"candidates\": [");
        List<Candidate> c = a.candidates();
        for (int i = 0; i < c.size(); i++) {
            Candidate t = c.get(i);
            j.append(i > 0 ? ", " : "").append("{\"rank\": ").append(i + 1).append(", \"id\": ")
                    .append(t.reference().id()).append(", \"reference\": ").append(quote(t.reference().name()))
                    .append(", \"path\": ").append(quote(t.reference().path())).append(", \"offset\": ")
                    .append(t.offset()).append(", \"seconds\": ").append(num(t.seconds()))
                    .append(", \"query_seconds\": ").append(num(t.querySeconds())).append(", \"score\": ")
                    .append(t.score()).append(", \"votes\": ").append(t.votes()).append(", \"confidence\": ")
                    .append(num(t.confidence())).append("}");
        }
        j.append("]");
        if (!c.isEmpty()) {
            j.append(", \"confidence\": ").append(num(a.confidence())).append(", \"also\": [");
            for (int i = 0; i < a.also().size(); i++) {
                j.append(i > 0 ? ", " : "").append("{\"reference\": ").append(quote(a.also().get(i))).append("}");
            }
            j.append("], \"alignments\": [");
            for (int i = 0; i < a.alignments().size(); i++) {
                Alignment g = a.alignments().get(i);
                j.append(i > 0 ? ", " : "").append("{\"offset\": ").append(g.offset()).append(", \"seconds\": ")
                        .append(num(g.seconds())).append(", \"query_seconds\": ").append(num(g.querySeconds()))
                        .append(", \"score\": ").append(g.score()).append(", \"exact\": ").append(g.exact())
                        .append(", \"spread\": ").append(g.spread()).append(", \"confidence\": ")
                        .append(num(g.confidence())).append("}");
            }
            j.append("]");
        }
        return j.append("}").toString();
    }

    private static String num(double v) {
        return String.format(Locale.ROOT, "%.17g", v);
    }

    static String quote(String s) {
        StringBuilder q = new StringBuilder("\"");
        for (int i = 0; i < s.length(); i++) {
            char ch = s.charAt(i);
            if (ch == '"' || ch == '\\') {
                q.append('\\').append(ch);
            } else if (ch < 0x20) {
                q.append(String.format("\\u%04x", (int) ch));
            } else {
                q.append(ch);
            }
        }
        return q.append('"').toString();
    }
}
