// SPDX-License-Identifier: MIT
package brel.vesk.audio;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Objects;
import java.util.Properties;
import java.util.Set;

/**
 * A reference library made by the {@code vesk} tool ({@code vesk library add
 * DB FILE...}), opened read-only, and identification against it with the
 * tool's ranking and decision: {@link #identify} answers as
 * {@code vesk identify --exhaustive --no-search --json} does (the same
 * candidates in the same order, seconds, scores, votes and confidences, and
 * the answer's other copies of one recording), which for a query the tool
 * matches as it is is also the answer of plain {@code vesk identify --json}.
 * The search for a changed tempo, speed or pitch is the tool's alone.
 *
 * <p>The file is read with a JDBC driver for SQLite (Debian's
 * {@code libxerial-sqlite-jdbc-java}: {@code /usr/share/java/sqlite-jdbc.jar}
 * on the class path): every entry and its stored signature once, when the
 * library opens; nothing is written or locked for writing. Schema versions 1
 * to 3 are read (the store's schema is owned by the tool's
 * {@code tools/core/library_db}); a newer one, another SQLite file, a view or
 * trigger, or a stored signature that fails its SHA-256 checksum or does not
 * parse is refused with an {@link IOException} naming the file and the entry.
 * The query is fingerprinted by the native library; the voting over the
 * stored signatures is done here, counted exactly as the library counts it.
 *
 * <p>Thread-safe: a library is immutable once open.
 */
public final class ReferenceLibrary implements AutoCloseable {
    /** The application id the tool stamps on its libraries ("VESK"). */
    public static final int APPLICATION_ID = 1447383883;

    /** The newest schema version this class reads. */
    public static final int SCHEMA_VERSION = 3;

    /** The largest value the tool stores (its SQLite length limit). */
    private static final long MAX_SIGNATURE = 64L << 20;
    private static final long MAX_TEXT = 64L << 20;

    /** The rows of the ranking the decision judges, as the tool does. */
    private static final int DECISION_ROWS = 10;

    private static final String DRIVER_HINT = "no JDBC driver for SQLite on the class path: add"
            + " /usr/share/java/sqlite-jdbc.jar (Debian package libxerial-sqlite-jdbc-java)";

    private record Entry(Reference meta, PeakSet peaks) {
    }

    private final Path path;
    private volatile List<Entry> entries;

    private ReferenceLibrary(Path path, List<Entry> entries) {
        this.path = path;
        this.entries = List.copyOf(entries);
    }

    /**
     * Opens a library file read-only and reads its references.
     *
     * @param file the library, as {@code vesk library add} made it
     * @return the open library
     * @throws NoSuchFileException if there is no such file
     * @throws IOException if the file is not a vesk library, is of a newer
     *     schema, or holds an entry that fails its checks; the message names
     *     the file and the reason
     */
    public static ReferenceLibrary open(Path file) throws IOException {
        Objects.requireNonNull(file, "file");
        Path abs = file.toAbsolutePath();
        if (!Files.exists(abs)) {
            throw new NoSuchFileException(file.toString(), null, "no such reference library");
        }
        if (Files.isDirectory(abs)) {
            throw new IOException(file + ": a folder, not a reference library");
        }
        if (!Files.isReadable(abs)) {
            throw new IOException(file + ": cannot be read (permission denied)");
        }
        Properties props = new Properties();
        // SQLITE_OPEN_READONLY | SQLITE_OPEN_URI: the file is never written
        // or created. The driver reads options from anything after a '?' of
        // the name it is given, so the path goes as a file: URI, in which
        // '?', '#' and '%' of the file's name are escaped.
        props.setProperty("open_mode", String.valueOf(0x01 | 0x40));
        String uri = "jdbc:sqlite:" + abs.toUri().toASCIIString();
        try {
            return read(uri, props, file);
        } catch (FirstRead e) {
            // A WAL library in a folder this user cannot write: SQLite cannot
            // make the shared-memory file readers use. With no log to read,
            // no writer is at work either, and the file is read as it stands
            // (as the tool does).
            String why = String.valueOf(e.getCause().getMessage());
            Path wal = Path.of(abs + "-wal");
            boolean log = Files.exists(wal) && Files.size(wal) > 0;
            if (!log && (why.contains("SQLITE_READONLY") || why.contains("SQLITE_CANTOPEN"))) {
                try {
                    return read(uri + "?immutable=1", props, file);
                } catch (FirstRead again) {
                    e = again;
                }
            }
            throw failure(file, "not a vesk reference library (" + e.getCause().getMessage() + ")", e.getCause());
        }
    }

    /** The first read of the file failed: the file may be fine but the way of opening it not. */
    private static final class FirstRead extends IOException {
        private static final long serialVersionUID = 1L;

        FirstRead(SQLException cause) {
            super(cause);
        }
    }

    private static ReferenceLibrary read(String uri, Properties props, Path file) throws IOException {
        try (Connection c = connect(uri, props, file)) {
            return new ReferenceLibrary(file, load(c, file));
        } catch (SQLException e) {
            throw failure(file, "cannot read (" + e.getMessage() + ")", e);
        }
    }

    private static Connection connect(String url, Properties props, Path file) throws IOException {
        try {
            return DriverManager.getConnection(url, props);
        } catch (SQLException e) {
            if ("08001".equals(e.getSQLState()) || String.valueOf(e.getMessage()).startsWith("No suitable driver")) {
                throw new IOException(file + ": " + DRIVER_HINT, e);
            }
            for (Throwable t = e; t != null; t = t.getCause()) {
                if (String.valueOf(t.getMessage()).contains("No native library found")) {
                    throw new IOException(file + ": the JDBC driver for SQLite cannot load its native part"
                            + " (libsqlitejdbc.so, Debian package libxerial-sqlite-jdbc-jni) from java.library.path="
                            + System.getProperty("java.library.path") + ": keep the JVM's default path and name"
                            + " libvesk_audio.so with -D" + VeskAudio.LIBRARY_PROPERTY + ", or add the folder"
                            + " holding libsqlitejdbc.so", e);
                }
            }
            throw failure(file, "cannot open (" + e.getMessage() + ")", e);
        }
    }

    private static IOException failure(Path file, String why, Throwable cause) {
        return new IOException(file + ": " + why, cause);
    }

    private static long pragma(Statement st, String sql) throws SQLException {
        try (ResultSet rs = st.executeQuery(sql)) {
            return rs.next() ? rs.getLong(1) : 0;
        }
    }

    private static List<Entry> load(Connection c, Path file) throws IOException, SQLException {
        try (Statement st = c.createStatement()) {
            long app;
            try {
                // Views and triggers of a hostile file run nothing either way.
                st.execute("PRAGMA trusted_schema = OFF");
                st.execute("PRAGMA query_only = ON");
                app = pragma(st, "PRAGMA application_id");
            } catch (SQLException e) {
                throw new FirstRead(e);
            }
            if (app != APPLICATION_ID) {
                throw failure(file, "not a vesk reference library (application id " + app + ")", null);
            }
            long version = pragma(st, "PRAGMA user_version");
            if (version > SCHEMA_VERSION) {
                throw failure(file, "made by a newer vesk (schema version " + version + ", this one reads 1 to "
                        + SCHEMA_VERSION + ")", null);
            }
            if (version < 1) {
                throw failure(file, "unknown schema version " + version, null);
            }
            try (ResultSet rs = st.executeQuery(
                    "SELECT type, name FROM sqlite_schema WHERE type NOT IN ('table', 'index')"
                            + " OR (name = 'reference' AND type <> 'table') ORDER BY name")) {
                if (rs.next()) {
                    throw failure(file, "damaged or foreign library (a " + rs.getString(1) + " named "
                            + rs.getString(2) + ")", null);
                }
            }
            String extra = version >= 2 ? "group_id, checksum" : "NULL, NULL";
            List<Entry> out = new ArrayList<>();
            // A stored value longer than the tool ever writes is refused
            // before it is copied, so a hostile file cannot fill the heap.
            try (ResultSet rs = st.executeQuery("SELECT id, name, path, seconds, frames, peaks, signature, " + extra
                    + ", length(signature), length(name) + length(path) FROM reference ORDER BY id")) {
                while (rs.next()) {
                    out.add(entry(rs, file, version));
                }
            }
            return out;
        }
    }

    private static Entry entry(ResultSet rs, Path file, long version) throws IOException, SQLException {
        long id = rs.getLong(1);
        if (rs.getLong(11) > MAX_TEXT) {
            throw failure(file, "entry " + id + ": a name or path longer than " + MAX_TEXT + " bytes", null);
        }
        String name = rs.getString(2);
        String where = "entry " + id + " (" + name + "): ";
        if (rs.getLong(10) > MAX_SIGNATURE) {
            throw failure(file, where + "stored signature larger than " + MAX_SIGNATURE + " bytes", null);
        }
        byte[] stream = rs.getBytes(7);
        if (stream == null) {
            throw failure(file, where + "no stored signature", null);
        }
        if (version >= 2) {
            byte[] sum = rs.getBytes(9);
            if (sum == null || !MessageDigest.isEqual(sum, sha256(stream))) {
                throw failure(file, where + "stored signature fails its checksum", null);
            }
        }
        Signature sig;
        try {
            sig = Signature.fromBytes(stream);
        } catch (IllegalArgumentException e) {
            throw failure(file, where + "stored signature does not parse: " + e.getMessage(), e);
        }
        long windows = rs.getLong(5);
        long peaks = rs.getLong(6);
        if (Integer.toUnsignedLong(sig.windows()) != windows || sig.peaks().size() != peaks) {
            throw failure(file, where + "stored signature disagrees with its frames and peaks columns", null);
        }
        long group = rs.getLong(8);
        if (rs.wasNull()) {
            group = id;
        } else if (group < 1) {
            throw failure(file, where + "bad value in column group_id", null);
        }
        return new Entry(new Reference(id, name, rs.getString(3), rs.getDouble(4), windows, peaks, group),
                new PeakSet(sig));
    }

    private static byte[] sha256(byte[] data) {
        try {
            return MessageDigest.getInstance("SHA-256").digest(data);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every Java platform has SHA-256", e);
        }
    }

    private List<Entry> live() {
        List<Entry> e = entries;
        if (e == null) {
            throw new IllegalStateException("the reference library " + path + " is closed");
        }
        return e;
    }

    /**
     * The library's entries, in id order.
     *
     * @return an unmodifiable list
     * @throws IllegalStateException if the library is closed
     */
    public List<Reference> references() {
        List<Reference> out = new ArrayList<>();
        for (Entry e : live()) {
            out.add(e.meta());
        }
        return List.copyOf(out);
    }

    /**
     * The number of entries.
     *
     * @return the entry count
     */
    public int size() {
        return live().size();
    }

    /**
     * Identifies a query given as PCM bytes (see {@link Pcm}).
     *
     * @param pcm the query, 4 bytes per sample, interleaved
     * @param channels the channel count, 1 to 65535
     * @param rate the sample rate in hertz; only 44100 is fingerprinted
     * @return the answer
     * @throws IllegalArgumentException if the rate is not 44100 Hz (the
     *     message names it) or the samples are not a whole number of
     *     {@code channels}
     * @throws IllegalStateException if the library is closed
     */
    public Identification identify(byte[] pcm, int channels, long rate) {
        checkRate(rate);
        List<Entry> refs = live();
        PeakSet query = new PeakSet(VeskAudio.signaturePcm(pcm, channels));
        return decide(refs, query);
    }

    /**
     * Identifies a query of interleaved 32-bit samples; see {@link #identify(byte[], int, long)}.
     *
     * @param samples the query, interleaved
     * @param channels the channel count
     * @param rate the sample rate in hertz
     * @return the answer
     */
    public Identification identify(int[] samples, int channels, long rate) {
        checkRate(rate);
        return identify(Pcm.encode(samples), channels, rate);
    }

    /**
     * Identifies a query of interleaved 16-bit samples at their native scale
     * (as a 16-bit WAV file holds them); see {@link #identify(byte[], int, long)}.
     *
     * @param samples the query, interleaved
     * @param channels the channel count
     * @param rate the sample rate in hertz
     * @return the answer
     */
    public Identification identify(short[] samples, int channels, long rate) {
        checkRate(rate);
        return identify(Pcm.encode(samples), channels, rate);
    }

    /**
     * Identifies a decoded WAV file with its own channels and rate; see
     * {@link #identify(byte[], int, long)}.
     *
     * @param audio the decoded query
     * @return the answer
     */
    public Identification identify(DecodedAudio audio) {
        return identify(audio.pcmBytes(), audio.channels(), audio.sampleRate());
    }

    static void checkRate(long rate) {
        if (rate != VeskAudio.SAMPLE_RATE) {
            throw new IllegalArgumentException("samples at " + rate + " Hz: only " + VeskAudio.SAMPLE_RATE
                    + " Hz audio can be fingerprinted; resample it first (vesk decode FILE --out clip.pcm writes"
                    + " any file at 44100 Hz)");
        }
    }

    private record Row(int ref, long offset, long score, long votes) {
    }

    private record Judged(Row row, OffsetVotes votes, OffsetVotes.Background background, double confidence) {
    }

    /** The tool's exhaustive ranking and its decision on the top rows. */
    private static Identification decide(List<Entry> refs, PeakSet query) {
        long qw = Integer.toUnsignedLong(query.windows);
        if (qw == 0 || query.size() == 0) {
            return new Identification(qw, query.size(), List.of(), List.of(), List.of(), false);
        }
        // The library's rows: per reference its most-voted offset, ranked
        // by score, then reference number (the library's id order).
        List<Row> rows = new ArrayList<>();
        for (int i = 0; i < refs.size(); i++) {
            OffsetVotes v = OffsetVotes.of(query, refs.get(i).peaks());
            long votes = v.total();
            if (votes > 0) {
                long best = v.best();
                rows.add(new Row(i, best, v.score(best), votes));
            }
        }
        rows.sort((a, b) -> a.score() != b.score() ? Long.compare(b.score(), a.score())
                : Integer.compare(a.ref(), b.ref()));
        if (rows.isEmpty()) {
            return new Identification(qw, query.size(), List.of(), List.of(), List.of(), false);
        }

        double n = Confidence.comparisons(refs.size(), totalWindows(refs), qw, 1);
        List<Judged> judged = new ArrayList<>();
        for (int i = 0; i < rows.size() && i < DECISION_ROWS; i++) {
            Row r = rows.get(i);
            PeakSet ref = refs.get(r.ref()).peaks();
            OffsetVotes v = OffsetVotes.of(query, ref);
            OffsetVotes.Background bg = v.background(r.offset(), qw, Integer.toUnsignedLong(ref.windows));
            judged.add(new Judged(r, v, bg, Confidence.evidence(r.score(), bg.mean(), bg.variance(), n)));
        }
        List<Judged> order = new ArrayList<>(judged);
        order.sort((a, b) -> Double.compare(b.confidence(), a.confidence())); // stable: ties keep the ranking
        List<Judged> ranked = new ArrayList<>();
        Set<Long> groups = new HashSet<>();
        for (Judged j : order) {
            if (groups.add(refs.get(j.row().ref()).meta().group())) {
                ranked.add(j);
            }
        }
        Judged answer = ranked.get(0);
        Entry answerRef = refs.get(answer.row().ref());
        List<Alignment> alignments = new ArrayList<>();
        for (Alignment a : answer.votes().nearAlignments(query, answerRef.peaks(), answer.row().offset())) {
            alignments.add(new Alignment(a.offset(), a.score(), a.exact(), a.spread(),
                    Confidence.evidence(a.score(), answer.background().mean(), answer.background().variance(), n)));
        }
        List<Candidate> candidates = new ArrayList<>();
        for (Judged j : ranked) {
            long offset = candidates.isEmpty() ? alignments.get(0).offset() : j.row().offset();
            candidates.add(new Candidate(refs.get(j.row().ref()).meta(), offset, j.row().score(), j.row().votes(),
                    j.confidence()));
        }
        List<String> also = new ArrayList<>();
        for (Entry e : refs) {
            if (e.meta().group() == answerRef.meta().group() && e.meta().id() != answerRef.meta().id()) {
                also.add(e.meta().name());
            }
        }
        return new Identification(qw, query.size(), candidates, alignments, also,
                Confidence.isMatch(answer.confidence()));
    }

    private static long totalWindows(List<Entry> refs) {
        long w = 0;
        for (Entry e : refs) {
            w += e.meta().windows();
        }
        return w;
    }

    /** Drops the library's references; identifying afterwards is refused. Closing again does nothing. */
    @Override
    public void close() {
        entries = null;
    }

    @Override
    public String toString() {
        List<Entry> e = entries;
        return "ReferenceLibrary[" + path + (e == null ? ", closed]" : ", " + e.size() + " references]");
    }
}
