// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.nio.ByteBuffer;
import java.util.Objects;

/** Big-endian field reader over one result stream, with the checks every parser shares. */
final class StreamReader {
    private final ByteBuffer buf;
    private final String kind;

    StreamReader(byte[] stream, String kind) {
        this.buf = ByteBuffer.wrap(Objects.requireNonNull(stream, "stream"));
        this.kind = kind;
    }

    /** Fails unless the stream is exactly {@code header + each * count} bytes long. */
    void expectLength(int header, int each, long count) {
        long want = header + each * count;
        if (buf.capacity() != want) {
            throw malformed("is " + buf.capacity() + " bytes long, its header says " + want);
        }
    }

    void expectAtLeast(int header) {
        if (buf.capacity() < header) {
            throw malformed("is " + buf.capacity() + " bytes long, shorter than its " + header + "-byte header");
        }
    }

    /** An unsigned 32-bit field that must fit a Java int (every count the library returns does). */
    int count(String field) {
        long v = Integer.toUnsignedLong(buf.getInt());
        if (v > Integer.MAX_VALUE) {
            throw malformed("has a " + field + " of " + v);
        }
        return (int) v;
    }

    long u32() {
        return Integer.toUnsignedLong(buf.getInt());
    }

    int u16() {
        return Short.toUnsignedInt(buf.getShort());
    }

    long i64() {
        return buf.getLong();
    }

    ByteBuffer rest() {
        return buf.slice(buf.position(), buf.remaining());
    }

    IllegalArgumentException malformed(String what) {
        return new IllegalArgumentException("malformed " + kind + " stream: it " + what);
    }
}
