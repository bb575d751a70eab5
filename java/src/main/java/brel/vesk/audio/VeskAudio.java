// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Objects;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * Audio fingerprinting for 44.1 kHz PCM, backed by the native library
 * {@code vesk_audio}.
 *
 * <p>A clip is fingerprinted into a {@link Signature}; reference clips are
 * kept in an {@link Index}, against which a query clip is matched to find
 * the reference it comes from and its offset in it ({@link MatchResult}).
 * WAV files are read into {@link DecodedAudio}, and {@link #voicesPcm}
 * synthesises a seeded test signal. A reference library made by the
 * {@code vesk} tool is opened with {@link ReferenceLibrary}. Every call is synchronous and
 * thread-safe; equal inputs give identical results.
 *
 * <p>Clips are passed as PCM bytes (see {@link Pcm}): 4-byte little-endian
 * signed samples, interleaved by channel, taken to be sampled at 44100 Hz.
 * Invalid arguments throw {@link IllegalArgumentException} (or
 * {@link NullPointerException} for a null array); a computation that fails
 * in the library throws {@link VeskAudioException}.
 *
 * <p>The native library is loaded when this class is first used: by default
 * with {@code System.loadLibrary("vesk_audio")} from {@code java.library.path};
 * the system property {@value #LIBRARY_PROPERTY} names an absolute path of
 * the library file instead.
 */
public final class VeskAudio {
    /** System property naming the absolute path of the native library file. */
    public static final String LIBRARY_PROPERTY = "brel.vesk.audio.library";

    /** The sample rate that PCM clips are taken to have. */
    public static final int SAMPLE_RATE = 44100;

    /** Samples per channel between the starts of two analysis windows. */
    public static final int HOP_SAMPLES = 2048;

    /**
     * Samples per channel between the starts of two analysis windows.
     *
     * @deprecated "frames" is not used for samples; use {@link #HOP_SAMPLES}.
     */
    @Deprecated(since = "0.2")
    public static final int HOP_FRAMES = HOP_SAMPLES;

    /** The most channels a clip may have. */
    public static final int MAX_CHANNELS = 65535;

    private static final int OK = 0;
    private static final int INVALID_ARGUMENT = -1;
    private static final int FAILED = -2;
    private static final int NO_STATUS = Integer.MIN_VALUE;

    static {
        load();
    }

    private VeskAudio() {
    }

    // The natives; each reports its status through status[0].
    private static native byte[] decodeWavNative(byte[] wav, int[] status);

    private static native byte[] signatureWavNative(byte[] wav, int[] status);

    private static native byte[] signaturePcmNative(byte[] pcm, int channels, int[] status);

    private static native byte[] matchNative(long handle, byte[] pcm, int channels, int[] status);

    private static native byte[] voicesPcmNative(long seed, int count, int[] status);

    private static native long indexNewNative();

    private static native void indexAddNative(long handle, byte[] pcm, int channels, int[] status);

    private static native void indexFreeNative(long handle);

    private static void load() {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            if (!Paths.get(path).isAbsolute()) {
                throw new UnsatisfiedLinkError("-D" + LIBRARY_PROPERTY + " must name the vesk_audio library by"
                        + " an absolute path, got \"" + path + "\"");
            }
            try {
                System.load(path);
            } catch (UnsatisfiedLinkError e) {
                throw linkError("cannot load the vesk_audio native library from -D" + LIBRARY_PROPERTY + "="
                        + path, e);
            }
            return;
        }
        try {
            System.loadLibrary("vesk_audio");
        } catch (UnsatisfiedLinkError e) {
            throw linkError("cannot find the vesk_audio native library " + System.mapLibraryName("vesk_audio")
                    + " on java.library.path=" + System.getProperty("java.library.path")
                    + ". Add its directory with -Djava.library.path=DIR or name the file with -D"
                    + LIBRARY_PROPERTY + "=/absolute/path", e);
        }
    }

    private static UnsatisfiedLinkError linkError(String message, UnsatisfiedLinkError cause) {
        UnsatisfiedLinkError e = new UnsatisfiedLinkError(message + " (" + cause.getMessage() + ")");
        e.initCause(cause);
        return e;
    }

    /**
     * Fingerprints a clip given as PCM bytes.
     *
     * @param pcm the clip, 4 bytes per sample, interleaved
     * @param channels the channel count, 1 to 65535
     * @throws IllegalArgumentException if the length is not a whole number of
     *     frames of {@code channels} 4-byte samples, or channels is out of range
     * @throws VeskAudioException if native memory runs out
     */
    public static Signature signaturePcm(byte[] pcm, int channels) {
        checkPcm(pcm, channels);
        int[] status = newStatus();
        byte[] out = signaturePcmNative(pcm, channels, status);
        return Signature.own(result(out, status, "signaturePcm", "native memory ran out"));
    }

    /** Fingerprints a clip of interleaved 32-bit samples; see {@link #signaturePcm(byte[], int)}. */
    public static Signature signaturePcm(int[] samples, int channels) {
        return signaturePcm(Pcm.encode(samples), channels);
    }

    /**
     * Fingerprints a clip of interleaved 16-bit samples at their native scale;
     * see {@link Pcm#encode(short[])} and {@link #signaturePcm(byte[], int)}.
     */
    public static Signature signaturePcm(short[] samples, int channels) {
        return signaturePcm(Pcm.encode(samples), channels);
    }

    /**
     * Fingerprints a WAV file recorded at exactly 44100 Hz.
     *
     * @param wav the whole file
     * @throws VeskAudioException if the file is not a WAV file the library
     *     reads or is not at 44100 Hz (the message names which), or native
     *     memory runs out
     */
    public static Signature signatureWav(byte[] wav) {
        return Signature.own(wavCall(VeskAudio::signatureWavNative, wav, "signatureWav", true));
    }

    /** Reads a WAV file and fingerprints it; see {@link #signatureWav(byte[])}. */
    public static Signature signatureWav(Path file) throws IOException {
        return signatureWav(Files.readAllBytes(file));
    }

    /**
     * Reads a WAV file: integer PCM of 8, 16, 24 or 32 bits or IEEE float of
     * 32 or 64 bits, at any sample rate.
     *
     * @param wav the whole file
     * @throws VeskAudioException if the file is not a WAV file the library
     *     reads (the message names the reason: another format such as Ogg or
     *     MP3, an unsupported encoding, a damaged header), or native memory
     *     runs out
     */
    public static DecodedAudio decodeWav(byte[] wav) {
        return DecodedAudio.own(wavCall(VeskAudio::decodeWavNative, wav, "decodeWav", false));
    }

    /** Reads and decodes a WAV file; see {@link #decodeWav(byte[])}. */
    public static DecodedAudio decodeWav(Path file) throws IOException {
        return decodeWav(Files.readAllBytes(file));
    }

    /**
     * Synthesises the seeded ten-voice test signal: {@code count} mono samples
     * as PCM bytes. Equal seeds and counts give identical bytes.
     *
     * @param seed any value (read as an unsigned 64-bit seed)
     * @param count the number of samples, 0 to {@link Pcm#MAX_SAMPLES}
     * @throws IllegalArgumentException if count is negative or too large
     */
    public static byte[] voicesPcm(long seed, int count) {
        if (count < 0 || count > Pcm.MAX_SAMPLES) {
            throw new IllegalArgumentException("count must be 0 to " + Pcm.MAX_SAMPLES + ", got " + count);
        }
        int[] status = newStatus();
        byte[] out = voicesPcmNative(seed, count, status);
        return result(out, status, "voicesPcm", "native memory ran out");
    }

    /** The test signal of {@link #voicesPcm} as samples. */
    public static int[] voices(long seed, int count) {
        return Pcm.decode(voicesPcm(seed, count));
    }

    private interface WavNative {
        byte[] call(byte[] wav, int[] status);
    }

    private static byte[] wavCall(WavNative natives, byte[] wav, String operation, boolean fingerprint) {
        Objects.requireNonNull(wav, "wav");
        int[] status = newStatus();
        byte[] out = natives.call(wav, status);
        // The natives say only that the call failed: the header, read here,
        // says whether the file was refused and why, or memory ran out.
        return result(out, status, operation, status[0] == FAILED ? wavFailure(wav, fingerprint) : "");
    }

    static String wavFailure(byte[] wav, boolean fingerprint) {
        WavProbe.Header h = WavProbe.probe(wav);
        if (h.refusal() != null) {
            return h.refusal();
        }
        if (fingerprint && h.sampleRate() != SAMPLE_RATE) {
            return "the file is sampled at " + h.sampleRate() + " Hz; only " + SAMPLE_RATE
                    + " Hz audio is fingerprinted, so resample it first";
        }
        return "native memory ran out";
    }

    private static void checkPcm(byte[] pcm, int channels) {
        Objects.requireNonNull(pcm, "pcm");
        if (channels < 1 || channels > MAX_CHANNELS) {
            throw new IllegalArgumentException("channels must be 1 to " + MAX_CHANNELS + ", got " + channels);
        }
        if (pcm.length % 4 != 0) {
            throw new IllegalArgumentException("PCM length must be a multiple of 4 bytes, got " + pcm.length);
        }
        if (pcm.length / 4 % channels != 0) {
            throw new IllegalArgumentException(pcm.length / 4 + " samples are not a whole number of frames of "
                    + channels + " channels");
        }
    }

    private static int[] newStatus() {
        return new int[] {NO_STATUS};
    }

    /** The one place where a native status becomes an exception. */
    private static void check(int[] status, String operation, String failure) {
        switch (status[0]) {
            case OK:
                return;
            case INVALID_ARGUMENT:
                throw new IllegalArgumentException(operation + ": the native library refused the arguments");
            case FAILED:
                throw new VeskAudioException(operation, FAILED, failure);
            case NO_STATUS:
                throw new VeskAudioException(operation, NO_STATUS, "the native call reported no status");
            default:
                throw new VeskAudioException(operation, status[0], "unknown status");
        }
    }

    private static byte[] result(byte[] out, int[] status, String operation, String failure) {
        check(status, operation, failure);
        if (out == null) {
            throw new VeskAudioException(operation, status[0], "the native call returned no result");
        }
        return out;
    }

    /**
     * An in-memory index of reference clips, each known by its id: the number
     * of clips added before it, and by an optional label that comes back with
     * its rows. Owns a native handle; close it when done (a handle that was
     * never closed is freed once the index is unreachable).
     *
     * <p>Clips are taken to be sampled at 44100 Hz. WAV files and
     * {@link DecodedAudio} at any other rate are refused, since their peaks
     * would fall in the wrong bands and windows.
     *
     * <p>Thread-safe: any number of threads may {@link #match} at once, while
     * {@link #add} and {@link #close} wait for sole use of the index.
     */
    public static final class Index implements AutoCloseable {
        private static final Cleaner CLEANER = Cleaner.create();

        private final Handle handle;
        private final Cleaner.Cleanable cleanable;
        private final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
        private final ArrayList<String> labels = new ArrayList<>(); // by id; written under the write lock
        // Each reference's analysis windows, for the decision; by id, under the write lock.
        private long[] windows = new long[16];
        private long totalWindows;

        /**
         * Creates an empty index.
         *
         * @throws VeskAudioException if native memory runs out
         */
        public Index() {
            long address = indexNewNative();
            if (address == 0) {
                throw new VeskAudioException("Index", FAILED, "native memory ran out");
            }
            handle = new Handle(address);
            cleanable = CLEANER.register(this, handle);
        }

        /**
         * Fingerprints a reference clip given as PCM bytes and adds it under a label.
         *
         * @param pcm the clip, 4 bytes per sample, interleaved, at 44100 Hz
         * @param channels the channel count, 1 to 65535
         * @param label returned with the reference's rows; may be null
         * @return the clip's id: the number of clips added before it
         * @throws IllegalArgumentException as for {@link VeskAudio#signaturePcm(byte[], int)}
         * @throws IllegalStateException if the index is closed or holds
         *     {@link Integer#MAX_VALUE} clips
         * @throws VeskAudioException if native memory runs out
         */
        public int add(byte[] pcm, int channels, String label) {
            checkPcm(pcm, channels);
            lock.writeLock().lock();
            try {
                long address = handle.live();
                int id = labels.size();
                if (id == Integer.MAX_VALUE) {
                    throw new IllegalStateException("the index is full");
                }
                labels.ensureCapacity(id + 1); // so that the label cannot fail once the clip is in
                int[] status = newStatus();
                if (windows.length == id) {
                    windows = Arrays.copyOf(windows, Math.max(16, id * 2));
                }
                indexAddNative(address, pcm, channels, status);
                check(status, "Index.add", "native memory ran out");
                labels.add(label);
                long samples = (long) pcm.length / 4 / channels;
                windows[id] = samples < 2L * HOP_SAMPLES ? 0 : (samples - 2L * HOP_SAMPLES) / HOP_SAMPLES + 1;
                totalWindows += windows[id];
                return id;
            } finally {
                lock.writeLock().unlock();
                Reference.reachabilityFence(this);
            }
        }

        /**
         * Adds a clip given as PCM bytes without a label; see {@link #add(byte[], int, String)}.
         *
         * @param pcm the clip
         * @param channels the channel count
         * @return the clip's id
         */
        public int add(byte[] pcm, int channels) {
            return add(pcm, channels, null);
        }

        /**
         * Adds a clip of interleaved 32-bit samples; see {@link #add(byte[], int, String)}.
         *
         * @param samples the clip
         * @param channels the channel count
         * @param label returned with its rows; may be null
         * @return the clip's id
         */
        public int add(int[] samples, int channels, String label) {
            return add(Pcm.encode(samples), channels, label);
        }

        /**
         * Adds a clip of interleaved 32-bit samples without a label.
         *
         * @param samples the clip
         * @param channels the channel count
         * @return the clip's id
         */
        public int add(int[] samples, int channels) {
            return add(Pcm.encode(samples), channels, null);
        }

        /**
         * Adds a clip of interleaved 16-bit samples at their native scale; see
         * {@link #add(byte[], int, String)}.
         *
         * @param samples the clip
         * @param channels the channel count
         * @param label returned with its rows; may be null
         * @return the clip's id
         */
        public int add(short[] samples, int channels, String label) {
            return add(Pcm.encode(samples), channels, label);
        }

        /**
         * Adds a clip of interleaved 16-bit samples without a label.
         *
         * @param samples the clip
         * @param channels the channel count
         * @return the clip's id
         */
        public int add(short[] samples, int channels) {
            return add(Pcm.encode(samples), channels, null);
        }

        /**
         * Adds decoded audio, which must be at 44100 Hz.
         *
         * @param audio the decoded file
         * @param label returned with its rows; may be null
         * @return the clip's id
         * @throws IllegalArgumentException if the audio is not at 44100 Hz
         */
        public int add(DecodedAudio audio, String label) {
            checkRate(audio, "the audio");
            return add(audio.pcmBytes(), audio.channels(), label);
        }

        /**
         * Adds decoded audio without a label; see {@link #add(DecodedAudio, String)}.
         *
         * @param audio the decoded file
         * @return the clip's id
         */
        public int add(DecodedAudio audio) {
            return add(audio, null);
        }

        /**
         * Reads a WAV file recorded at 44100 Hz and adds it under a label.
         *
         * @param file the WAV file
         * @param label returned with its rows; may be null
         * @return the clip's id
         * @throws IOException if the file cannot be read
         * @throws IllegalArgumentException if the file is not at 44100 Hz
         * @throws VeskAudioException if the file is not a WAV file the library reads
         */
        public int add(Path file, String label) throws IOException {
            byte[] wav = Files.readAllBytes(file);
            DecodedAudio audio;
            try {
                audio = decodeWav(wav);
            } catch (VeskAudioException e) {
                VeskAudioException named = new VeskAudioException("Index.add(" + file + ")", e.getStatus(),
                        wavFailure(wav, false));
                named.initCause(e);
                throw named;
            }
            checkRate(audio, file.toString());
            return add(audio.pcmBytes(), audio.channels(), label);
        }

        /**
         * Reads a WAV file recorded at 44100 Hz and adds it, labelled with its
         * file name; see {@link #add(Path, String)}.
         *
         * @param file the WAV file
         * @return the clip's id
         * @throws IOException if the file cannot be read
         */
        public int add(Path file) throws IOException {
            Path name = file.getFileName();
            return add(file, name == null ? file.toString() : name.toString());
        }

        private static void checkRate(DecodedAudio audio, String what) {
            if (audio.sampleRate() != SAMPLE_RATE) {
                throw new IllegalArgumentException(what + " is sampled at " + audio.sampleRate()
                        + " Hz; the index takes " + SAMPLE_RATE + " Hz audio only, so resample it first");
            }
        }

        /**
         * The label a reference was added with.
         *
         * @param id the reference's id
         * @return its label, or null if it has none
         * @throws IndexOutOfBoundsException if no reference has this id
         * @throws IllegalStateException if the index is closed
         */
        public String label(int id) {
            lock.readLock().lock();
            try {
                handle.live();
                return labels.get(id);
            } finally {
                lock.readLock().unlock();
            }
        }

        /**
         * Fingerprints a query clip given as PCM bytes and ranks the references
         * by how well it matches them. A clip added before the call takes part.
         *
         * @throws IllegalArgumentException as for {@link VeskAudio#signaturePcm(byte[], int)}
         * @throws IllegalStateException if the index is closed
         * @throws VeskAudioException if native memory runs out
         */
        public MatchResult match(byte[] pcm, int channels) {
            checkPcm(pcm, channels);
            lock.readLock().lock();
            try {
                int[] status = newStatus();
                byte[] out = matchNative(handle.live(), pcm, channels, status);
                // Rows take their labels, and the decision the references'
                // lengths, while no add can run.
                long[] w = Arrays.copyOf(windows, labels.size());
                return MatchResult.own(result(out, status, "Index.match", "native memory ran out"), labels::get,
                        id -> w[id], w.length, totalWindows);
            } finally {
                lock.readLock().unlock();
                Reference.reachabilityFence(this);
            }
        }

        /**
         * Matches decoded audio with its own channels, which must be at 44100 Hz;
         * see {@link #match(byte[], int)}.
         *
         * @param audio the decoded query
         * @return the ranked references
         * @throws IllegalArgumentException if the audio is not at 44100 Hz (the message names its rate)
         */
        public MatchResult match(DecodedAudio audio) {
            checkRate(audio, "the audio");
            return match(audio.pcmBytes(), audio.channels());
        }

        /** Matches a clip of interleaved 32-bit samples; see {@link #match(byte[], int)}. */
        public MatchResult match(int[] samples, int channels) {
            return match(Pcm.encode(samples), channels);
        }

        /** Matches a clip of interleaved 16-bit samples at their native scale; see {@link #match(byte[], int)}. */
        public MatchResult match(short[] samples, int channels) {
            return match(Pcm.encode(samples), channels);
        }

        /** The number of clips added so far, which is also the next id. */
        public int size() {
            lock.readLock().lock();
            try {
                handle.live();
                return labels.size();
            } finally {
                lock.readLock().unlock();
            }
        }

        /** Whether {@link #close} has been called. */
        public boolean isClosed() {
            lock.readLock().lock();
            try {
                return handle.address == 0;
            } finally {
                lock.readLock().unlock();
            }
        }

        /** Frees the native index; waits for running calls. Closing again does nothing. */
        @Override
        public void close() {
            lock.writeLock().lock();
            try {
                cleanable.clean();
            } finally {
                lock.writeLock().unlock();
            }
        }

        @Override
        public String toString() {
            lock.readLock().lock();
            try {
                return handle.address == 0 ? "VeskAudio.Index[closed]" : "VeskAudio.Index[size=" + labels.size() + "]";
            } finally {
                lock.readLock().unlock();
            }
        }

        /**
         * The native handle, and the action that frees it: run once, by close
         * or by the cleaner. It must not refer to its Index, or the Index
         * would never become unreachable.
         */
        private static final class Handle implements Runnable {
            // Read and cleared under the owner's lock; the cleaner only runs
            // once no thread can reach the owner any more.
            private long address;

            Handle(long address) {
                this.address = address;
            }

            long live() {
                if (address == 0) {
                    throw new IllegalStateException("the index is closed");
                }
                return address;
            }

            @Override
            public void run() {
                long a = address;
                address = 0;
                indexFreeNative(a);
            }
        }
    }
}
