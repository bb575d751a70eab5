// SPDX-License-Identifier: MIT
package brel.vesk.audio;

/**
 * One entry of a reference library made by the {@code vesk} tool.
 *
 * @param id the entry's id in the library (never reused)
 * @param name its file name without folders
 * @param path the absolute path of the file it was made from
 * @param durationSeconds the file's duration in seconds
 * @param windows the analysis windows of its signature
 * @param peaks the peaks of its signature
 * @param group the recording it belongs to: the id of the group's first
 *     entry, equal to {@code id} for an entry on its own
 */
public record Reference(long id, String name, String path, double durationSeconds, long windows, long peaks,
        long group) {
}
