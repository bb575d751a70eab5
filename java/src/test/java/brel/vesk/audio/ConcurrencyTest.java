// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

class ConcurrencyTest {
    private static final int ROUNDS = 15;

    /** Runs the tasks together, released at once, and returns their results. */
    private static <T> List<T> together(List<Callable<T>> tasks) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(tasks.size());
        CountDownLatch start = new CountDownLatch(1);
        try {
            List<Future<T>> futures = new ArrayList<>();
            for (Callable<T> t : tasks) {
                futures.add(pool.submit(() -> {
                    start.await();
                    return t.call();
                }));
            }
            start.countDown();
            List<T> out = new ArrayList<>();
            for (Future<T> f : futures) {
                out.add(f.get(120, TimeUnit.SECONDS));
            }
            return out;
        } finally {
            pool.shutdownNow();
        }
    }

    @Test
    void sharedAndOwnIndexesAtOnce() throws Exception {
        byte[][] queries = new byte[IndexTest.REFERENCES.length][];
        MatchResult[] expected = new MatchResult[queries.length];
        try (VeskAudio.Index shared = IndexTest.withReferences()) {
            for (int id = 0; id < queries.length; id++) {
                queries[id] = Pcm.encode(IndexTest.cut(IndexTest.REFERENCES[id], 3 + id));
                expected[id] = shared.match(queries[id], 1);
            }
            List<Callable<Integer>> tasks = new ArrayList<>();
            for (int t = 0; t < 4; t++) {
                int first = t;
                tasks.add(() -> {
                    for (int r = 0; r < ROUNDS; r++) {
                        int id = (first + r) % queries.length;
                        assertEquals(expected[id], shared.match(queries[id], 1));
                    }
                    return ROUNDS;
                });
            }
            for (int t = 0; t < 2; t++) {
                int id = t;
                tasks.add(() -> {
                    try (VeskAudio.Index own = new VeskAudio.Index()) {
                        for (int r = 0; r < ROUNDS; r++) {
                            assertEquals(r, own.add(IndexTest.REFERENCES[id], 1));
                            List<Match> rows = own.match(queries[id], 1).matches();
                            assertEquals(r + 1, rows.size(), "every copy gets its row");
                            assertEquals(new Match(0, -3 - id, rows.get(0).score(), rows.get(0).votes()),
                                    rows.get(0));
                        }
                    }
                    return ROUNDS;
                });
            }
            assertEquals(List.of(ROUNDS, ROUNDS, ROUNDS, ROUNDS, ROUNDS, ROUNDS), together(tasks));
        }
    }

    @Test
    void addsAndCloseWaitForRunningMatches() throws Exception {
        VeskAudio.Index shared = IndexTest.withReferences();
        byte[] query = Pcm.encode(IndexTest.cut(IndexTest.REFERENCES[1], 5));
        byte[] copy = Pcm.encode(IndexTest.REFERENCES[1]);
        List<Callable<Integer>> tasks = new ArrayList<>();
        for (int t = 0; t < 3; t++) {
            tasks.add(() -> {
                int matched = 0;
                try {
                    while (true) {
                        Match best = shared.match(query, 1).top().orElseThrow();
                        // Copies of reference 1 tie with it (so none is a confident
                        // answer); the lowest id ranks first.
                        assertEquals(1, best.id());
                        assertEquals(-5, best.offset());
                        matched++;
                    }
                } catch (IllegalStateException closed) {
                    assertEquals("the index is closed", closed.getMessage());
                }
                return matched;
            });
        }
        tasks.add(() -> {
            for (int i = 0; i < 5; i++) {
                assertEquals(3 + i, shared.add(copy, 1));
            }
            shared.close();
            return -1;
        });
        List<Integer> counts = together(tasks);
        assertTrue(shared.isClosed());
        assertEquals(-1, counts.get(3));
    }
}
