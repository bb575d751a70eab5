// SPDX-License-Identifier: MIT
package brel.vesk.audio;

/**
 * One peak of a {@link Signature}: the analysis window it lies in and its
 * frequency band. Window {@code frame} covers interleaved frames
 * {@code 2048 * frame} to {@code 2048 * frame + 4095}; band {@code b} covers
 * FFT bins {@code 8 * b} to {@code 8 * b + 7} (bands run from 0 to 58).
 *
 * @param frame the analysis window number, from 0
 * @param band the band, from 0 to 58
 */
public record Peak(int frame, int band) {
}
