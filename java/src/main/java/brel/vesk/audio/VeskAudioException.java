// SPDX-License-Identifier: MIT
package brel.vesk.audio;

/**
 * Thrown when the native library accepted the arguments of an operation but
 * the computation failed: a WAV file it cannot read, a WAV file not recorded
 * at 44100 Hz, or native memory running out. The library reports no reason
 * of its own; for a WAV file the message gives the one its header shows
 * (another format, an unsupported encoding, a damaged chunk, the rate), and
 * only a readable header leaves native memory as the cause.
 */
public final class VeskAudioException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final String operation;
    private final int status;

    VeskAudioException(String operation, int status, String detail) {
        super(operation + " failed: " + detail + " (status " + status + ")");
        this.operation = operation;
        this.status = status;
    }

    /** The operation that failed, for example {@code "decodeWav"}. */
    public String getOperation() {
        return operation;
    }

    /** The native status code; -2 for a failed computation. */
    public int getStatus() {
        return status;
    }
}
