// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

class ConfidenceTest {
    // query peaks, best score, runner-up score, confidence: the tool's own
    // table (tools/core/tests/confidence_test.cpp), compared exactly.
    static final double[][] TABLE = {
        {0, 0, 0, 0.0},
        {0, 5, 3, 0.0},
        {100, 100, 0, 1.0},
        {100, 25, 0, 0.0},
        {100, 40, 10, 15.0 / 75.0},
        {100, 80, 60, 20.0 / 75.0},
        {100, 36, 10, 11.0 / 75.0},
        {100, 37, 10, 12.0 / 75.0},
        {1000, 207, 0, 0.0},
        {1000, 207, 180, 0.0},
        {300, 151, 139, 12.0 / 225.0},
        {10, 30, 0, 1.0},
        {100, 10, 50, 0.0},
        {4000000000L, 4000000000L, 0, 1.0},
    };

    @Test
    void theRuleGivesTheTablesDoubles() {
        for (double[] row : TABLE) {
            double c = Confidence.of((long) row[0], (long) row[1], (long) row[2]);
            String what = (long) row[0] + " peaks, best " + (long) row[1] + ", runner-up " + (long) row[2];
            assertEquals(Double.doubleToLongBits(row[3]), Double.doubleToLongBits(c), what + ": " + c);
        }
    }

    @Test
    void thresholdIsInclusive() {
        assertTrue(Confidence.isMatch(Confidence.MATCH_THRESHOLD));
        assertFalse(Confidence.isMatch(Math.nextDown(Confidence.MATCH_THRESHOLD)));
        assertFalse(Confidence.isMatch(Confidence.of(100, 36, 10)));
        assertTrue(Confidence.isMatch(Confidence.of(100, 37, 10)));
    }

    @Test
    void countsOutsideUnsigned32BitsAreRefused() {
        assertThrows(IllegalArgumentException.class, () -> Confidence.of(-1, 0, 0));
        assertThrows(IllegalArgumentException.class, () -> Confidence.of(1L << 32, 0, 0));
        assertThrows(IllegalArgumentException.class, () -> Confidence.of(10, 0, -5));
    }
}
