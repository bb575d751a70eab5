// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;

class ConfidenceTest {
    // query peaks, best score, runner-up score, confidence, match: the same
    // table as the tool's and the Python package's, compared exactly.
    static final Object[][] TABLE = {
        {0L, 0L, 0L, 0.0, false},
        {100L, 100L, 0L, 1.0, true},
        {100L, 25L, 0L, 0.0, false},
        {100L, 10L, 0L, 0.0, false},
        {100L, 40L, 0L, 0.2, true},
        {100L, 80L, 50L, 0.4, true},
        {100L, 50L, 60L, 0.0, false},
        {400L, 145L, 0L, 0.15, true},
        {400L, 145L, 100L, 0.15, true},
        {400L, 144L, 100L, 0.14666666666666667, false},
        {3L, 1L, 0L, 1.0 / 9.0, false},
        {4294967295L, 4294967295L, 0L, 1.0, true},
        {4294967295L, 4294967295L, 4294967295L, 0.0, false},
    };

    @Test
    void theRuleGivesTheTablesDoubles() {
        for (Object[] row : TABLE) {
            double c = Confidence.of((long) row[0], (long) row[1], (long) row[2]);
            String what = row[0] + " peaks, best " + row[1] + ", runner-up " + row[2];
            assertEquals(Double.doubleToLongBits((double) row[3]), Double.doubleToLongBits(c), what + ": " + c);
            assertEquals(row[4], Confidence.isMatch(c), what);
        }
    }

    @Test
    void countsOutsideUnsigned32BitsAreRefused() {
        assertThrows(IllegalArgumentException.class, () -> Confidence.of(-1, 0, 0));
        assertThrows(IllegalArgumentException.class, () -> Confidence.of(1L << 32, 0, 0));
        assertThrows(IllegalArgumentException.class, () -> Confidence.of(10, 0, -5));
    }
}
