// SPDX-License-Identifier: MIT
package brel.vesk.audio;

/**
 * One peak of a {@link Signature}: the analysis window it lies in and its
 * frequency band. Window {@code w} covers samples {@code 2048 * w} to
 * {@code 2048 * w + 4095} of each channel; band {@code b} covers FFT bins
 * {@code 8 * b} to {@code 8 * b + 7} (bands run from 0 to 58).
 *
 * @param window the analysis window number, from 0
 * @param band the band, from 0 to 58
 */
public record Peak(int window, int band) {
    /**
     * The analysis window number.
     *
     * @return {@link #window()}
     * @deprecated "frame" also meant samples per channel elsewhere; use {@link #window()}.
     */
    @Deprecated(since = "0.2")
    public int frame() {
        return window;
    }
}
