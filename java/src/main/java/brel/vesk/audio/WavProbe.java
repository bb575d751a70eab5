// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.nio.charset.StandardCharsets;

/**
 * Why the library's WAV reader refuses a file, found in Java from the header
 * alone: the natives report only that a call failed, and a file that is no
 * WAV file at all must not read as if memory ran out. The checks are the
 * reader's header checks in its order, with its texts; the file's format
 * fields come back for a header that passes.
 */
final class WavProbe {
    /** The header's verdict: a refusal, or the format of a readable header. */
    record Header(String refusal, long sampleRate, int channels) {
    }

    private WavProbe() {
    }

    static Header probe(byte[] wav) {
        if (wav.length < 12) {
            return refused(wav.length == 0 ? "not a WAV file (it is empty)"
                    : "not a WAV file (truncated: riff header, " + wav.length + " bytes)");
        }
        if (!ascii(wav, 0, "RIFF") || !ascii(wav, 8, "WAVE")) {
            String kind = sniff(wav);
            return refused("not a WAV file (" + (kind != null ? "it looks like " + kind
                    : ascii(wav, 0, "RIFF") ? "invalid magic: wave form type" : "invalid magic: riff signature")
                    + ")");
        }
        long pos = 12;
        boolean data = false;
        Header fmt = null;
        while (pos + 8 <= wav.length && (fmt == null || !data)) {
            String id = new String(wav, (int) pos, 4, StandardCharsets.ISO_8859_1);
            long size = u32(wav, pos + 4);
            long payload = pos + 8;
            if (size > wav.length - payload) {
                return refused("a damaged WAV file (truncated: riff chunk payload)");
            }
            if (id.equals("data")) {
                data = true;
            } else if (id.equals("fmt ") && fmt == null) {
                fmt = format(wav, (int) payload, size);
                if (fmt.refusal() != null) {
                    return fmt;
                }
            }
            pos = payload + size + (size & 1);
        }
        if (fmt == null) {
            return refused("a damaged WAV file (bad value: missing fmt chunk)");
        }
        if (!data) {
            return refused("a damaged WAV file (bad value: missing data chunk)");
        }
        return fmt;
    }

    private static Header format(byte[] wav, int at, long size) {
        if (size < 16) {
            return refused("a damaged WAV file (truncated: fmt chunk)");
        }
        int tag = u16(wav, at);
        int channels = u16(wav, at + 2);
        long rate = u32(wav, at + 4);
        int blockAlign = u16(wav, at + 12);
        int bits = u16(wav, at + 14);
        if (tag == 3 ? bits != 32 && bits != 64 : tag == 1 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
            return refused("a WAV file of " + bits + "-bit " + (tag == 3 ? "float" : "PCM")
                    + " samples (unsupported: wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64))");
        }
        if (tag != 1 && tag != 3) {
            return refused(String.format("a WAV file of encoding 0x%04X (unsupported: wav audio format tag"
                    + " (only PCM=1 and IEEE float=3 are decoded))", tag));
        }
        if (channels == 0) {
            return refused("a damaged WAV file (bad value: zero channels)");
        }
        if (rate == 0) {
            return refused("a damaged WAV file (bad value: zero sample rate)");
        }
        if (blockAlign != channels * (bits / 8)) {
            return refused("a damaged WAV file (bad value: block_align differs from channels * bits_per_sample / 8)");
        }
        return new Header(null, rate, channels);
    }

    /** What a file that is not RIFF/WAVE looks like, by its first bytes; null when unknown. */
    private static String sniff(byte[] b) {
        if (ascii(b, 0, "OggS")) {
            return "an Ogg file";
        }
        if (ascii(b, 0, "fLaC")) {
            return "a FLAC file";
        }
        if (ascii(b, 0, "ID3") || ((b[0] & 0xFF) == 0xFF && (b[1] & 0xE0) == 0xE0)) {
            return "an MP3 file";
        }
        if (ascii(b, 0, "FORM")) {
            return "an AIFF file";
        }
        if (ascii(b, 4, "ftyp")) {
            return "an MP4/M4A file";
        }
        if (ascii(b, 0, "RIFF")) {
            return "a RIFF file of form " + new String(b, 8, 4, StandardCharsets.ISO_8859_1).strip();
        }
        if (ascii(b, 0, "RF64") || ascii(b, 0, "RIFX")) {
            return "a " + new String(b, 0, 4, StandardCharsets.ISO_8859_1) + " file (not read)";
        }
        return null;
    }

    private static Header refused(String why) {
        return new Header(why, 0, 0);
    }

    private static boolean ascii(byte[] b, int at, String s) {
        if (b.length < at + s.length()) {
            return false;
        }
        for (int i = 0; i < s.length(); i++) {
            if (b[at + i] != (byte) s.charAt(i)) {
                return false;
            }
        }
        return true;
    }

    private static int u16(byte[] b, int at) {
        return (b[at] & 0xFF) | (b[at + 1] & 0xFF) << 8;
    }

    private static long u32(byte[] b, long at) {
        int i = (int) at;
        return (b[i] & 0xFFL) | (b[i + 1] & 0xFFL) << 8 | (b[i + 2] & 0xFFL) << 16 | (b[i + 3] & 0xFFL) << 24;
    }
}
