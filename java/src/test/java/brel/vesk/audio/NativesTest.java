// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * The JNI layer itself: every native called directly, past the Java
 * wrapper's own checks.
 */
class NativesTest {
    private static final byte[] EMPTY = new byte[0];
    private static final byte[] CLIP = Pcm.encode(TestClips.voices(7));

    private final List<Long> handles = new ArrayList<>();

    @AfterEach
    void freeHandles() throws Exception {
        for (long h : handles) {
            call("indexFreeNative", h);
        }
    }

    private static Method method(String name) {
        for (Method m : VeskAudio.class.getDeclaredMethods()) {
            if (m.getName().equals(name)) {
                m.setAccessible(true);
                return m;
            }
        }
        throw new AssertionError("no native " + name);
    }

    private static Object call(String name, Object... args) throws Exception {
        try {
            return method(name).invoke(null, args);
        } catch (InvocationTargetException e) {
            if (e.getCause() instanceof Error error) {
                throw error;
            }
            throw (Exception) e.getCause();
        }
    }

    private static byte[] bytes(String name, Object... args) throws Exception {
        return (byte[]) call(name, args);
    }

    private long newHandle() throws Exception {
        long h = (long) call("indexNewNative");
        handles.add(h);
        return h;
    }

    private static int[] status() {
        return new int[] {7, 7, 7};
    }

    /** Element 0 holds the status; the other two are never touched. */
    private static void assertStatus(int want, int[] status) {
        assertArrayEquals(new int[] {want, 7, 7}, status);
    }

    private static int rows(byte[] matchStream) {
        return ByteBuffer.wrap(matchStream).getInt(8);
    }

    @Test
    void nativesArePrivateStatic() {
        String[] names = {"decodeWavNative", "signatureWavNative", "signaturePcmNative", "matchNative",
            "voicesPcmNative", "indexNewNative", "indexAddNative", "indexFreeNative"};
        for (String name : names) {
            int mod = method(name).getModifiers();
            assertTrue(Modifier.isPrivate(mod) && Modifier.isStatic(mod) && Modifier.isNative(mod), name);
        }
    }

    @Test
    void signaturePcmOfEmptyClipIsEmptySignature() throws Exception {
        int[] st = status();
        assertArrayEquals(new byte[16], bytes("signaturePcmNative", EMPTY, 1, st));
        assertStatus(0, st);
    }

    @Test
    void signaturePcmStatuses() throws Exception {
        Object[][] cases = {
            {"null array", null, 1, -1},
            {"channels -1", CLIP, -1, -1},
            {"channels 0", CLIP, 0, -1},
            {"channels 65536", CLIP, 65536, -1},
            {"length 6", new byte[6], 1, -1},
            {"two samples, three channels", new byte[8], 3, -2},
        };
        for (Object[] c : cases) {
            int[] st = status();
            assertNull(bytes("signaturePcmNative", c[1], c[2], st), (String) c[0]);
            assertStatus((int) c[3], st);
        }
        int[] st = status();
        byte[] sig = bytes("signaturePcmNative", new byte[4 * 65535], 65535, st);
        assertStatus(0, st);
        assertEquals(16, sig.length, "one frame of 65535 channels");
    }

    @Test
    void wavNatives() throws Exception {
        short[] samples = TestClips.to16(TestClips.voices(3));
        byte[] wav = TestClips.wavPcm(44100, 1, 16, TestClips.widen(samples));
        for (String name : new String[] {"decodeWavNative", "signatureWavNative"}) {
            int[] st = status();
            assertNull(bytes(name, EMPTY, st), name + " of zero bytes");
            assertStatus(-2, st);
            st = status();
            assertNull(bytes(name, (Object) null, st), name + " of null");
            assertStatus(-1, st);
            st = status();
            assertNotNull(bytes(name, wav, st), name);
            assertStatus(0, st);
        }
        int[] st = status();
        byte[] decoded = bytes("decodeWavNative", wav, st);
        assertEquals(16 + 4 * samples.length, decoded.length);
        st = status();
        byte[] fromWav = bytes("signatureWavNative", wav, st);
        byte[] fromPcm = bytes("signaturePcmNative", Pcm.encode(samples), 1, status());
        assertArrayEquals(fromPcm, fromWav);
    }

    @Test
    void voicesPcmCounts() throws Exception {
        int[] st = status();
        assertArrayEquals(EMPTY, bytes("voicesPcmNative", 1L, 0, st), "count 0 gives an empty array, not null");
        assertStatus(0, st);
        st = status();
        assertArrayEquals(new byte[4 * 2047], bytes("voicesPcmNative", -1L, 2047, st));
        assertStatus(0, st);
        for (int count : new int[] {-1, Integer.MIN_VALUE}) {
            st = status();
            assertNull(bytes("voicesPcmNative", 1L, count, st), "count " + count);
            assertStatus(-1, st);
        }
        // More samples than one Java byte[] can hold.
        st = status();
        assertNull(bytes("voicesPcmNative", 1L, Integer.MAX_VALUE / 4 + 1, st));
        assertStatus(-2, st);
    }

    @Test
    void voicesPcmReadsTheSeedAsUnsigned() throws Exception {
        byte[] a = bytes("voicesPcmNative", -1L, 8192, status());
        byte[] b = bytes("voicesPcmNative", Long.MAX_VALUE, 8192, status());
        assertEquals(8192 * 4, a.length);
        assertNotEquals(ByteBuffer.wrap(a), ByteBuffer.wrap(b));
        assertArrayEquals(a, bytes("voicesPcmNative", -1L, 8192, status()));
    }

    @Test
    void nullStatusDoesNothing() throws Exception {
        long h = newHandle();
        assertNull(bytes("decodeWavNative", EMPTY, null));
        assertNull(bytes("signatureWavNative", EMPTY, null));
        assertNull(bytes("signaturePcmNative", CLIP, 1, null));
        assertNull(bytes("matchNative", h, CLIP, 1, null));
        assertNull(bytes("voicesPcmNative", 1L, 2048, null));
        call("indexAddNative", h, CLIP, 1, null);
        // The add above never reached the index.
        int[] st = status();
        assertEquals(0, rows(bytes("matchNative", h, CLIP, 1, st)));
        assertStatus(0, st);
    }

    @Test
    void handleZeroIsRefused() throws Exception {
        int[] st = status();
        assertNull(bytes("matchNative", 0L, CLIP, 1, st));
        assertStatus(-1, st);
        st = status();
        call("indexAddNative", 0L, CLIP, 1, st);
        assertStatus(-1, st);
        call("indexFreeNative", 0L);
    }

    @Test
    void indexNativesStatuses() throws Exception {
        long h = newHandle();
        Object[][] cases = {
            {"null array", null, 1, -1},
            {"channels -1", CLIP, -1, -1},
            {"channels 0", CLIP, 0, -1},
            {"length 6", new byte[6], 1, -1},
            {"odd samples, two channels", new byte[12], 2, -2},
        };
        for (Object[] c : cases) {
            int[] st = status();
            call("indexAddNative", h, c[1], c[2], st);
            assertStatus((int) c[3], st);
            st = status();
            assertNull(bytes("matchNative", h, c[1], c[2], st), (String) c[0]);
            assertStatus((int) c[3], st);
        }
        // None of the refused adds took an id: the first clip gets id 0.
        int[] st = status();
        call("indexAddNative", h, CLIP, 1, st);
        assertStatus(0, st);
        st = status();
        call("indexAddNative", h, EMPTY, 1, st);
        assertStatus(0, st);
        st = status();
        ByteBuffer m = ByteBuffer.wrap(bytes("matchNative", h, CLIP, 1, st));
        assertStatus(0, st);
        assertEquals(1, m.getInt(8), "the empty clip gets no vote");
        assertEquals(0, m.getInt(12), "id");
        assertEquals(0L, m.getLong(16), "offset");
    }

    @Test
    void handlesAreIndependent() throws Exception {
        long a = newHandle();
        long b = newHandle();
        assertNotEquals(0L, a);
        assertNotEquals(0L, b);
        assertNotEquals(a, b);
        int[] st = status();
        call("indexAddNative", a, CLIP, 1, st);
        assertStatus(0, st);
        assertEquals(1, rows(bytes("matchNative", a, CLIP, 1, status())));
        assertEquals(0, rows(bytes("matchNative", b, CLIP, 1, status())));
    }

    @Test
    void emptyStatusArrayRaisesAtTheStatusWrite() throws Exception {
        int[] none = new int[0];
        assertThrows(ArrayIndexOutOfBoundsException.class, () -> call("signaturePcmNative", EMPTY, 1, none));
        assertThrows(ArrayIndexOutOfBoundsException.class, () -> call("signaturePcmNative", null, 1, none));
        assertThrows(ArrayIndexOutOfBoundsException.class, () -> call("voicesPcmNative", 1L, 0, none));
        long h = newHandle();
        assertThrows(ArrayIndexOutOfBoundsException.class, () -> call("indexAddNative", h, CLIP, 1, none));
        // The add itself went through before the status could not be written.
        assertEquals(1, rows(bytes("matchNative", h, CLIP, 1, status())));
    }

    /** Runs in a JVM whose heap cannot hold the result, so that NewByteArray fails. */
    public static final class HeapTooSmall {
        public static void main(String[] args) throws Exception {
            int[] st = status();
            try {
                bytes("voicesPcmNative", 1L, 12_000_000, st);
                System.out.println("no error");
            } catch (OutOfMemoryError e) {
                System.out.println("OutOfMemoryError, status " + java.util.Arrays.toString(st));
            }
        }
    }

    @Test
    void aResultTooLargeForTheHeapLeavesTheOutOfMemoryErrorAlone() throws Exception {
        String classPath = Path.of(VeskAudio.class.getProtectionDomain().getCodeSource().getLocation().toURI())
                + File.pathSeparator
                + Path.of(NativesTest.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        Process p = new ProcessBuilder(ProcessHandle.current().info().command().orElseThrow(), "-Xmx32m",
                "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", classPath, HeapTooSmall.class.getName())
                .redirectErrorStream(true).start();
        String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), output);
        // No JNI call after the failed NewByteArray, so no -Xcheck:jni warning,
        // and the status is not written over the pending error.
        assertEquals("OutOfMemoryError, status [7, 7, 7]", output.strip());
    }
}
