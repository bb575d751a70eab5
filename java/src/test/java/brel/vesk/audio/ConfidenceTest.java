// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;

class ConfidenceTest {
    // The tool's table of cases (tools/core/tests/evidence_cases.tsv), read
    // by the C++ test too; its figures come from an independent computation.
    @Test
    void theRuleGivesTheSharedTablesFigures() throws IOException {
        String path = System.getProperty("vesk.evidence.cases");
        List<String> lines = Files.readAllLines(Path.of(path), StandardCharsets.UTF_8);
        int rows = 0;
        for (String line : lines) {
            if (line.isEmpty() || line.startsWith("#")) {
                continue;
            }
            String[] f = line.split("\t");
            long score = Long.parseLong(f[0]);
            double mean = Double.parseDouble(f[1]);
            double variance = Double.parseDouble(f[2]);
            double n = Double.parseDouble(f[3]);
            double tail = Double.parseDouble(f[4]);
            double want = Double.parseDouble(f[5]);
            assertEquals(tail, Confidence.log10Tail(score, mean, variance), 1e-9 * (1.0 + Math.abs(tail)), line);
            assertEquals(want, Confidence.evidence(score, mean, variance, n), 1e-9 * (1.0 + want), line);
            ++rows;
        }
        assertTrue(rows > 10, "rows read from " + path);
    }

    @Test
    void thresholdIsInclusive() {
        assertTrue(Confidence.isMatch(Confidence.MATCH_THRESHOLD));
        assertFalse(Confidence.isMatch(Math.nextDown(Confidence.MATCH_THRESHOLD)));
        assertTrue(Confidence.isMatch(2.0, 1.5));
        assertFalse(Confidence.isMatch(1.0, 1.5));
    }

    @Test
    void comparisonsCountEveryReferenceOffset() {
        assertEquals(1300.0, Confidence.comparisons(3, 1000, 101, 1));
        assertEquals(5200.0, Confidence.comparisons(3, 1000, 101, 4));
        assertEquals(1.0, Confidence.comparisons(0, 0, 0, 1));
    }

    @Test
    void scoresOutsideUnsigned32BitsAreRefused() {
        assertThrows(IllegalArgumentException.class, () -> Confidence.log10Tail(-1, 1.0, 1.0));
        assertThrows(IllegalArgumentException.class, () -> Confidence.evidence(1L << 32, 1.0, 1.0, 1.0));
    }
}
