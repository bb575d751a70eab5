// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.util.Arrays;
import java.util.List;

/**
 * A signature's peaks as flat arrays, for voting and alignment: ascending by
 * window, then band, with each band's windows gathered once.
 */
final class PeakSet {
    /** The band slots of the library's band table; signature bands are 0 to 58. */
    static final int BAND_SLOTS = 257;

    final int windows;
    final int[] peakWindows;
    final int[] peakBands;
    /** Window << 16 | band of each peak, ascending, for lookups. */
    private final long[] keys;
    private final int[][] byBand;

    PeakSet(Signature sig) {
        windows = sig.windows();
        List<Peak> peaks = sig.peaks();
        peakWindows = new int[peaks.size()];
        peakBands = new int[peaks.size()];
        keys = new long[peaks.size()];
        for (int i = 0; i < peakWindows.length; i++) {
            Peak p = peaks.get(i);
            peakWindows[i] = p.window();
            peakBands[i] = p.band();
            keys[i] = (long) p.window() << 16 | p.band();
        }
        byBand = gather(peakWindows, peakBands);
    }

    int size() {
        return peakWindows.length;
    }

    /**
     * The windows its peaks lie in: its window count, or more when the last
     * peak lies past it.
     */
    long extent() {
        long w = Integer.toUnsignedLong(windows);
        return peakWindows.length == 0 ? w : Math.max(w, Integer.toUnsignedLong(peakWindows[peakWindows.length - 1]) + 1);
    }

    /** The windows of the peaks in each band, ascending. */
    int[][] byBand() {
        return byBand;
    }

    private static int[][] gather(int[] windows, int[] bands) {
        int[] n = new int[BAND_SLOTS];
        for (int b : bands) {
            if (b < BAND_SLOTS) {
                n[b]++;
            }
        }
        int[][] out = new int[BAND_SLOTS][];
        for (int b = 0; b < BAND_SLOTS; b++) {
            out[b] = new int[n[b]];
            n[b] = 0;
        }
        for (int i = 0; i < bands.length; i++) {
            int b = bands[i];
            if (b < BAND_SLOTS) {
                out[b][n[b]++] = windows[i];
            }
        }
        return out;
    }

    boolean contains(long window, int band) {
        return window >= 0 && Arrays.binarySearch(keys, window << 16 | band) >= 0;
    }
}
