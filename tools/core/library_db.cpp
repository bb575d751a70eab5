// SPDX-License-Identifier: MIT
#include "library_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>

#include "byte_source.hpp"
#include "reference/signature_parse.hpp"
#include "reference/signature_stream.hpp"
#include "sha256.hpp"
#include "sqlite_guard.hpp"

namespace vesk::tool {
namespace {

// The table as version 1 made it; version 2 adds its columns at the end, as
// ALTER TABLE ADD COLUMN does, so a new and an upgraded library hold the
// same table.
constexpr const char* kTableV1 =
    "CREATE TABLE reference ("
    " id          INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name        TEXT    NOT NULL,"
    " path        TEXT    NOT NULL,"
    " seconds     REAL    NOT NULL,"
    " format      TEXT    NOT NULL,"
    " source_rate INTEGER NOT NULL,"
    " channels    INTEGER NOT NULL,"
    " hash        TEXT    NOT NULL UNIQUE,"
    " frames      INTEGER NOT NULL,"
    " peaks       INTEGER NOT NULL,"
    " signature   BLOB    NOT NULL,"
    " added_at    TEXT    NOT NULL)";
// Both table_v2() and upgrade() walk this list in this order, so a new file and an upgraded one
// end with the same table text. No column is NOT NULL, because rows stored before an upgrade hold
// NULL in them.
constexpr const char* kAddedV2[] = {"file_size INTEGER", "mtime_ns INTEGER", "artist TEXT",  "title TEXT",
                                    "album TEXT",        "group_id INTEGER", "checksum BLOB"};
// The positions matter: check_schema takes element 0 as the path index and element 1 as the group
// index.
constexpr const char* kIndexesV2[] = {"CREATE INDEX reference_path ON reference (path)",
                                      "CREATE INDEX reference_group ON reference (group_id)"};
// SQLite makes this table itself because of AUTOINCREMENT and records this text for it; it is
// listed only so that check_schema can compare it.
constexpr const char* kSequence = "CREATE TABLE sqlite_sequence(name,seq)";

// kTableV1 must end in its closing parenthesis, as the last character is cut off before the
// columns are appended. The result ends in "added_at TEXT NOT NULL, file_size INTEGER, ...
// checksum BLOB)".
std::string table_v2() {
  std::string t = kTableV1;
  t.pop_back();  // the closing parenthesis
  for (const char* c : kAddedV2) t += std::string(", ") + c;
  return t + ")";
}

// Columns 0-16 of a row, whatever the version holds; 17 is the checksum.
std::string columns(int version) {
  // read_row reads by position, so this order is its contract. The same text with version 3 also
  // defines the listing index, so a change here makes check_schema refuse the libraries that
  // already have that index.
  std::string c = "id, name, path, seconds, format, source_rate, channels, hash, frames, peaks, added_at";
  // For version 1, constants fill positions 11 to 16: the NULL size, time and group read as not
  // recorded, and the empty strings as no tags.
  c += version >= 2 ? ", file_size, mtime_ns, artist, title, album, group_id" : ", NULL, NULL, '', '', '', NULL";
  return c;
}
// The NULL for version 1 keeps the signature at column 18 in load_where, which looks at the
// checksum only from version 2 on.
std::string checksum_column(int version) { return version >= 2 ? "checksum" : "NULL"; }

// Version 3: the columns read as a row, filed by id: all but the signature
// and its checksum. A row's signature lies in overflow pages before the
// columns that follow it, so reading those from the table walks the whole
// blob; listing, finding and rescoring read their entries from this index.
std::string listing_v3() { return "CREATE INDEX reference_listing ON reference (" + columns(3) + ")"; }
// Where columns() are read from: the listing index once the file has it.
std::string listing(int version) {
  // INDEXED BY makes the statement fail to prepare when the index cannot serve it, rather than
  // quietly scan the table. The spaces at both ends let callers append a WHERE clause directly.
  return version >= 3 ? " FROM reference INDEXED BY reference_listing " : " FROM reference ";
}

// The statements that make a new library's objects, the table first.
std::string new_schema() {
  // It opens no transaction of its own: both callers put it between BEGIN IMMEDIATE and COMMIT,
  // together with the application id and the schema version.
  std::string s = table_v2() + ";";
  for (const char* index : kIndexesV2) s += std::string(" ") + index + ";";
  return s + " " + listing_v3() + ";";
}

// A prepared statement, finalised on every path out.
class Statement {
 public:
  // A copy would finalise the same statement a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(st_); }

  // Null means the SQL could not be prepared. The reason stays on the connection, so the caller
  // has to read it before making another call there.
  static std::unique_ptr<Statement> prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return nullptr;
    }
    return std::unique_ptr<Statement>(new Statement(st));
  }

  sqlite3_stmt* get() const { return st_; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so `s` may be a
  // temporary, as the result of utc_now() is in store(). Parameters count from 1.
  void text(int i, const std::string& s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }

 private:
  explicit Statement(sqlite3_stmt* st) : st_(st) {}
  sqlite3_stmt* st_;
};

// The text is fetched before its length, since sqlite3_column_bytes reports the size of the form
// the value was last converted to. NULL becomes an empty string, so a caller to whom the
// difference matters checks the column's type.
std::string text_column(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  const int n = sqlite3_column_bytes(st, col);
  return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n));
}

// The text has 20 characters for a four-digit year, so the buffer of 32 holds it with its
// terminator.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Eighteen digits at most, so that std::stoll in remove() cannot overflow: 999999999999999999 is
// below the 64-bit limit of 9223372036854775807. A longer run of digits is taken as a name.
bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether an integer column holds a value of the declared range.
bool in_range(sqlite3_stmt* st, int col, std::int64_t lo, std::int64_t hi) {
  // The type comes first because sqlite3_column_int64 converts: the text "12" would read as 12.
  // NULL fails here too, so columns that may be NULL are tested for it before this is called.
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return false;
  const std::int64_t v = sqlite3_column_int64(st, col);
  return v >= lo && v <= hi;
}

// A one-shot statement with no result rows.
bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
bool exec(sqlite3* db, const std::string& sql) { return exec(db, sql.c_str()); }

Result<std::int64_t> pragma_int(sqlite3* db, const char* sql) {
  std::unique_ptr<Statement> st = Statement::prepare(db, sql);
  if (!st) return Failure{sqlite3_errmsg(db)};
  const int rc = sqlite3_step(st->get());
  if (rc != SQLITE_ROW) return Failure{sqlite3_errmsg(db)};
  return sqlite3_column_int64(st->get(), 0);
}

// SQL text without its white space, so that spacing does not tell two equal
// definitions apart.
std::string squeezed(const std::string& sql) {
  // "reference ( id" and "reference(id" both become "reference(id". Case and every other character
  // still count.
  std::string out;
  for (char c : sql) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out.push_back(c);
  }
  return out;
}

// Every object of the schema must be one this version makes, defined as it
// makes it: no view or trigger, no other table or index, no changed column.
Result<bool> check_schema(sqlite3* db, int version) {
  struct Object {
    std::string type, name, sql;  // sql empty: none (an index made for UNIQUE)
  };
  // The first entry is the index SQLite makes for `hash ... UNIQUE`. Its sql is NULL in the schema
  // table, which text_column turns into the empty string wanted here. The INTEGER PRIMARY KEY is
  // the row id itself and has no index of its own.
  std::vector<Object> want = {{"index", "sqlite_autoindex_reference_1", ""},
                              {"table", "reference", version >= 2 ? table_v2() : kTableV1},
                              {"table", "sqlite_sequence", kSequence}};
  if (version >= 2) {
    want.push_back({"index", "reference_group", kIndexesV2[1]});
    want.push_back({"index", "reference_path", kIndexesV2[0]});
  }
  if (version >= 3) want.push_back({"index", "reference_listing", listing_v3()});
  std::unique_ptr<Statement> st =
      Statement::prepare(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name, type");
  if (!st) return Failure{std::string("damaged database (") + sqlite3_errmsg(db) + ")"};
  std::vector<Object> have;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    Object o{text_column(st->get(), 0), text_column(st->get(), 1), text_column(st->get(), 3)};
    const std::string table = text_column(st->get(), 2);
    // A table carries its own name as tbl_name, and an index or trigger the name of its table. A
    // view carries its own name and so fails here; a trigger on `reference` passes and is refused
    // below, as no wanted object has its type.
    const bool ours = o.type == "table" ? table == o.name : table == "reference";
    if (!ours) return Failure{"not a vesk reference library (unexpected " + o.type + " " + o.name + ")"};
    have.push_back(std::move(o));
  }
  // If the walk stopped early, `have` would be short and the comparison below would report objects
  // as absent that merely were not read.
  if (rc != SQLITE_DONE) return Failure{std::string("damaged database (") + sqlite3_errmsg(db) + ")"};
  for (const Object& o : have) {
    const Object* w = nullptr;
    for (const Object& c : want) {
      if (c.type == o.type && c.name == o.name) w = &c;
    }
    if (w == nullptr) return Failure{"not a vesk reference library (unexpected " + o.type + " " + o.name + ")"};
    if (squeezed(w->sql) != squeezed(o.sql)) {
      return Failure{"damaged library (" + o.type + " " + o.name + " is not as schema version " +
                     std::to_string(version) + " defines it)"};
    }
  }
  // The loop above finds extra and changed objects; this one finds those that are absent.
  for (const Object& w : want) {
    bool found = false;
    for (const Object& o : have) found = found || (o.type == w.type && o.name == w.name);
    if (!found) return Failure{"damaged library (no " + w.type + " " + w.name + ")"};
  }
  return true;
}

// The log counts because commits not yet copied into the main file lie only there; a file that
// does not exist adds nothing. The sum sets the step budget: 10,000,000 bytes allow 4,000,000 + 64
// * 10,000,000 = 644,000,000 steps.
std::uint64_t file_bytes_on_disk(const std::string& path) {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    struct stat st {};
    if (::stat((path + suffix).c_str(), &st) == 0 && st.st_size > 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// "file:" URI of a path, every byte outside the unreserved set escaped.
std::string file_uri(const std::string& path) {
  // A `?` or `#` left as it is would end the path, and a `%` would start an escape. "a b?.db"
  // becomes "file:a%20b%3F.db".
  std::string out = "file:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    // Where char is signed, bytes from 0x80 up are negative: out of range for isalnum and,
    // shifted, a negative index into kHex. As unsigned, 0xC3 gives digits 12 and 3, "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Makes a new library beside `path` under a temporary name and links it in
// place only once it is whole, so no reader ever meets a half-made library
// and of two creators racing, the second finds the first's. True when this
// call made it.
Result<bool> create_library_file(const std::string& path) {
  // "lib.db" splits into "." and "lib.db", "a/lib.db" into "a" and "lib.db", and "/lib.db" into
  // "/" and "lib.db"; without the case for slash == 0 the last would get an empty folder.
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file lies in the same folder because link() cannot cross file systems.
  std::string tmp = dir + "/." + base + ".new-XXXXXX";
  // mkstemp writes the chosen name over the X's, so `tmp` names the real file from here on. It
  // makes the file readable by its owner alone, which is why the mode is widened before the file
  // is linked in place.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Failure{path + ": cannot create the library: " + std::strerror(errno)};
  ::fchmod(fd, 0644);
  ::close(fd);
  // Whichever side files SQLite had made are removed too; names that do not exist are passed over.
  auto fail = [&](const std::string& why) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((tmp + suffix).c_str());
    return Failure{path + ": cannot create the library: " + why};
  };
  {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(tmp.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // The handle is owned before `rc` is looked at, since SQLite usually returns one even when
    // opening fails, and it must be closed.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK) return fail(raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    if (!harden(raw)) return fail("cannot secure the connection");
    // The journal mode is set before BEGIN because SQLite cannot switch to WAL inside a
    // transaction. The objects, application id and version are then committed together.
    std::string setup = "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE; " + new_schema();
    setup += " PRAGMA application_id = " + std::to_string(kLibraryApplicationId) +
             "; PRAGMA user_version = " + std::to_string(kLibrarySchemaVersion) + "; COMMIT;";
    if (!exec(raw, setup)) return fail(sqlite3_errmsg(raw));
    // Closing the last connection copies the log into the main file, which is the only file linked
    // below, so a failed close must stop the creation. release() keeps the deleter from closing
    // the handle again.
    if (sqlite3_close(db.release()) != SQLITE_OK) return fail("cannot close the new file");
  }
  bool made = true;
  // link() fails with EEXIST when the name is taken, where rename() would replace the library
  // another creator had just put there. In that case only the temporary file is dropped, and
  // open() goes on with the other one.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (err != EEXIST) return fail(std::strerror(err));
    made = false;  // another creator was first
  }
  ::unlink(tmp.c_str());
  return made;
}

// A duration is a number; one out of all reason (1e300 s) is shown as
// unknown by whoever prints it, so the entry stays usable.
bool numeric(sqlite3_stmt* st, int col) {
  const int type = sqlite3_column_type(st, col);
  return type == SQLITE_FLOAT || type == SQLITE_INTEGER;
}

// Reads columns 0-16 of a row into a Reference, checking every field, or
// says which one is wrong.
Result<Reference> read_row(sqlite3_stmt* st) {
  // Reading goes on after a bad value, so that the message can give the entry's id and name. When
  // several columns are bad, the last one checked is named.
  Reference r;
  r.id = sqlite3_column_int64(st, 0);
  r.name = text_column(st, 1);
  const char* bad = nullptr;
  if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) bad = "id";
  r.path = text_column(st, 2);
  if (!numeric(st, 3)) bad = "seconds";
  r.seconds = sqlite3_column_double(st, 3);
  r.format = text_column(st, 4);
  // The range is checked against the width of the field the value is narrowed to: without it a
  // rate of 4294967297 would be cut to 1 and pass for a real one. The channels, frames and peaks
  // below follow the same rule.
  if (!in_range(st, 5, 1, std::numeric_limits<std::uint32_t>::max())) bad = "source_rate";
  r.source_rate = static_cast<std::uint32_t>(sqlite3_column_int64(st, 5));
  if (!in_range(st, 6, 1, std::numeric_limits<std::uint16_t>::max())) bad = "channels";
  r.channels = static_cast<std::uint16_t>(sqlite3_column_int64(st, 6));
  r.hash = text_column(st, 7);
  if (!in_range(st, 8, 0, std::numeric_limits<std::uint32_t>::max())) bad = "frames";
  r.frames = static_cast<std::uint32_t>(sqlite3_column_int64(st, 8));
  if (!in_range(st, 9, 0, std::numeric_limits<std::uint32_t>::max())) bad = "peaks";
  r.peaks = static_cast<std::uint32_t>(sqlite3_column_int64(st, 9));
  r.added_at = text_column(st, 10);
  for (int col : {1, 2, 4, 7, 10}) {
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) bad = sqlite3_column_name(st, col);
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // NULL leaves the field at the default Reference gives it. That is the case for rows of version
  // 1, and for entries stored without a known file size.
  if (sqlite3_column_type(st, 11) != SQLITE_NULL) {
    if (!in_range(st, 11, 0, kMax)) bad = "file_size";
    r.file_size = sqlite3_column_int64(st, 11);
  }
  if (sqlite3_column_type(st, 12) != SQLITE_NULL) {
    // The whole 64-bit range is allowed, so in effect only the type is checked: a time before 1970
    // is negative.
    if (!in_range(st, 12, std::numeric_limits<std::int64_t>::min(), kMax)) bad = "mtime_ns";
    r.mtime_ns = sqlite3_column_int64(st, 12);
  }
  // NULL is accepted as well as text and reads as an empty tag, since an upgrade adds these
  // columns without filling them.
  for (int col : {13, 14, 15}) {
    const int type = sqlite3_column_type(st, col);
    if (type != SQLITE_TEXT && type != SQLITE_NULL) bad = sqlite3_column_name(st, col);
  }
  r.artist = text_column(st, 13);
  r.title = text_column(st, 14);
  r.album = text_column(st, 15);
  // NULL means the entry's own id is its group key. Entry 7 with NULL and entry 9 with group_id 7
  // are both in group 7.
  r.group = r.id;
  if (sqlite3_column_type(st, 16) != SQLITE_NULL) {
    if (!in_range(st, 16, 1, kMax)) bad = "group_id";
    r.group = sqlite3_column_int64(st, 16);
  }
  if (bad != nullptr) {
    return Failure{"entry " + std::to_string(r.id) + " (" + r.name + "): bad value in column " + bad};
  }
  return r;
}

}  // namespace

// The raw digest, not hex, ready to be bound as a blob. store() takes it over the exact bytes it
// writes and load_where() over the bytes it reads back, so both must be given the whole stream.
Result<std::vector<std::uint8_t>> signature_checksum(const std::uint8_t* stream, std::size_t len) {
  Result<Sha256Digest> digest = sha256(stream, len);
  if (!digest) return digest.error();
  return std::vector<std::uint8_t>(digest.value().begin(), digest.value().end());
}

// ---- Opening ---------------------------------------------------------------

LibraryDb::LibraryDb(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), budget_(std::make_unique<StepBudget>(0)) {}

// The source is left with a null handle, which its destructor may pass to sqlite3_close_v2 without
// effect. The budget moves as a pointer, so the object attached to the connection keeps its
// address.
LibraryDb::LibraryDb(LibraryDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      budget_(std::move(other.budget_)),
      version_(other.version_),
      created_(other.created_) {}

LibraryDb& LibraryDb::operator=(LibraryDb&& other) noexcept {
  // Without this test a self-assignment would close the connection and then go on using it.
  if (this != &other) {
    // The old connection is closed before its budget is replaced, because the budget is attached
    // to it.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    budget_ = std::move(other.budget_);
    version_ = other.version_;
    created_ = other.created_;
  }
  return *this;
}

// The body runs before the members are destroyed, so the connection is closed while its budget
// still exists.
LibraryDb::~LibraryDb() { sqlite3_close_v2(db_); }

// The code and text are those of the connection's latest call, so this has to run before a
// ROLLBACK or any other statement. The `fail` helpers in the writing methods build their Failure
// first for that reason.
Failure LibraryDb::failure(const std::string& what) const {
  const int code = sqlite3_errcode(db_);
  std::string why = sqlite3_errmsg(db_);
  // SQLite would say no more than that it was interrupted; the budget tells whether the reading
  // limit was the cause.
  if (code == SQLITE_INTERRUPT && budget_->exhausted()) why = "reading it costs more than a library of its size may";
  return Failure{path_ + ": " + what + ": " + why};
}

// A read may cost a fixed amount plus a few steps for every byte of the
// file: every honest statement is linear in the data it reads.
void LibraryDb::budget_for_reading() { budget_->reset(4'000'000 + 64 * file_bytes_on_disk(path_)); }

// The order is: make the file if allowed, connect, read the header fields, check the schema, and
// for writers only, switch to WAL and upgrade. A handle is returned only after check_schema has
// passed, so the other methods can rely on version_ matching the columns present.
Result<LibraryDb> LibraryDb::open(const std::string& path, Access access) {
  auto fail = [&](const std::string& why) { return Failure{path + ": " + why}; };
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail("is a directory");
  bool created = false;
  if (!exists) {
    if (access != Access::Create) return fail("no such file");
    Result<bool> made = create_library_file(path);
    if (!made) return made.error();
    // False when another creator was first; the file is then opened like any existing library and
    // created_ stays false.
    created = made.value();
  }

  const bool read_only = access == Access::ReadOnly;
  // Asked beforehand because SQLite opens a write-protected file read-only even with
  // SQLITE_OPEN_READWRITE, and the failure would show only at a later write.
  if (!read_only && ::access(path.c_str(), W_OK) != 0) {
    return fail(std::string("cannot write the library: ") + std::strerror(errno));
  }
  // `name` is what SQLite opens, a path or a URI, while messages and the budget go by `path`. It
  // is used a second time below for a folder that cannot be written.
  auto connect = [&](const std::string& name, int flags) -> Result<LibraryDb> {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    // `db` takes the handle before `rc` is checked, so every return below closes it.
    LibraryDb db(raw, path);
    if (rc != SQLITE_OK) {
      return fail(std::string("cannot open the database: ") + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
    }
    if (!harden(raw)) return fail("cannot secure the connection to the database");
    sqlite3_extended_result_codes(raw, 1);
    // A writer waits for another writer's transaction (one file) to end.
    sqlite3_busy_timeout(raw, read_only ? 5000 : 60000);
    db.budget_->attach(raw);
    // This allowance covers open()'s own header reads and schema check; the public methods that
    // query the database set theirs anew.
    db.budget_for_reading();
    return db;
  };
  Result<LibraryDb> opened = connect(path, read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  if (!opened) return opened.error();
  LibraryDb db = std::move(opened).value();
  db.created_ = created;

  // Reading the header fields is the first read of the file: a file that is
  // not SQLite at all fails here.
  Result<std::int64_t> app = pragma_int(db.db_, "PRAGMA application_id");
  if (!app && read_only) {
    // A WAL library in a folder this user cannot write: SQLite cannot make
    // the shared-memory file that readers use. With no log to read, no
    // writer can be at work either, and the file is read as it stands.
    const int code = sqlite3_extended_errcode(db.db_);
    struct stat wal {};
    // A log with content rules out the fallback, since an immutable open ignores the log and would
    // miss the commits in it. An empty log file counts as none.
    const bool log = ::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
    // Extended codes keep the primary code in the low byte: 1288, a form of SQLITE_READONLY, gives
    // 1288 & 0xff = 8, which is SQLITE_READONLY itself.
    if (!log && (code == SQLITE_CANTOPEN || (code & 0xff) == SQLITE_READONLY)) {
      // immutable=1 makes SQLite skip locks and shared memory. The path is escaped so that a `?`
      // in it cannot be taken for the start of the options.
      opened = connect(file_uri(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
      if (!opened) return opened.error();
      db = std::move(opened).value();
      app = pragma_int(db.db_, "PRAGMA application_id");
    }
  }
  if (!app) return fail("not a vesk reference library (" + app.error().text + ")");
  Result<std::int64_t> version = pragma_int(db.db_, "PRAGMA user_version");
  if (!version) return fail("not a vesk reference library (" + version.error().text + ")");
  Result<std::int64_t> objects = pragma_int(db.db_, "SELECT count(*) FROM sqlite_schema");
  if (!objects) return fail("damaged database (" + objects.error().text + ")");

  // All three must be zero. A database of some other program may leave both numbers at 0, but it
  // has objects, so it goes on to the application id check and is refused there.
  if (app.value() == 0 && version.value() == 0 && objects.value() == 0) {
    if (access != Access::Create) return fail("not a vesk reference library (an empty database)");
    // An empty file, as an interrupted older vesk could leave: made a
    // library in place, unless another writer did so first.
    std::string setup = "BEGIN IMMEDIATE; " + new_schema();
    setup += " PRAGMA application_id = " + std::to_string(kLibraryApplicationId) +
             "; PRAGMA user_version = " + std::to_string(kLibrarySchemaVersion) + "; COMMIT;";
    if (!exec(db.db_, "PRAGMA journal_mode=WAL") || !exec(db.db_, setup)) {
      // Kept before ROLLBACK, which replaces the connection's message. If another writer filled
      // the file first, the CREATE TABLE here fails, but the application id is then this program's
      // and the file is accepted.
      const std::string why = sqlite3_errmsg(db.db_);
      exec(db.db_, "ROLLBACK");
      const Result<std::int64_t> now = pragma_int(db.db_, "PRAGMA application_id");
      if (!now || now.value() != kLibraryApplicationId) {
        return fail("cannot create the library: " + why);
      }
    } else {
      db.created_ = true;
    }
    // Both were read as 0 before the file was filled, and the checks below need what it holds now.
    version = pragma_int(db.db_, "PRAGMA user_version");
    app = pragma_int(db.db_, "PRAGMA application_id");
    if (!version || !app) return fail("damaged database");
  }
  if (app.value() != kLibraryApplicationId) {
    return fail("not a vesk reference library (application id " + std::to_string(app.value()) + ")");
  }
  // Tested before the schema, so that a newer library is reported as newer and not as damaged.
  if (version.value() > kLibrarySchemaVersion) {
    return fail("made by a newer vesk (schema version " + std::to_string(version.value()) + ", this one reads " +
                std::to_string(kLibrarySchemaVersion) + ")");
  }
  if (version.value() < 1) return fail("unknown schema version " + std::to_string(version.value()));
  db.version_ = static_cast<int>(version.value());
  Result<bool> schema = check_schema(db.db_, db.version_);
  if (!schema) return fail(schema.error().text);
  // A reader changes nothing: an older library stays at its version, and columns() and listing()
  // fit their SQL to version_.
  if (read_only) return db;

  if (!exec(db.db_, "PRAGMA journal_mode=WAL")) return fail(std::string("cannot use WAL: ") + sqlite3_errmsg(db.db_));
  if (db.version_ < kLibrarySchemaVersion) {
    Result<bool> up = db.upgrade();
    if (!up) return up.error();
  }
  return db;
}

// Up to the current version in one transaction: from 1, the new columns,
// the indexes and the checksum of every stored signature; from 2, the
// listing index. Another writer may have upgraded the file meanwhile; the
// version is read again under the write lock.
Result<bool> LibraryDb::upgrade() {
  budget_for_reading();
  auto fail = [&](const char* what) {
    Failure f = failure(what);
    exec(db_, "ROLLBACK");
    return f;
  };
  // No transaction is open if this fails, so there is nothing to roll back and failure() is used
  // directly.
  if (!exec(db_, "BEGIN IMMEDIATE")) return failure("cannot upgrade the library");
  Result<std::int64_t> now = pragma_int(db_, "PRAGMA user_version");
  if (!now) return fail("cannot upgrade the library");
  // The steps follow the version found under the lock, not version_. If another writer has already
  // finished the upgrade, none of the steps applies and an empty transaction is committed.
  if (now.value() == 1) {
    for (const char* column : kAddedV2) {
      if (!exec(db_, std::string("ALTER TABLE reference ADD COLUMN ") + column)) {
        return fail("cannot upgrade the library");
      }
    }
    for (const char* index : kIndexesV2) {
      if (!exec(db_, index)) return fail("cannot upgrade the library");
    }
    std::unique_ptr<Statement> rows = Statement::prepare(db_, "SELECT id, signature FROM reference");
    std::unique_ptr<Statement> put = Statement::prepare(db_, "UPDATE reference SET checksum = ?1 WHERE id = ?2");
    if (!rows || !put) return fail("cannot upgrade the library");
    int rc;
    while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW) {
      // The pointer belongs to SQLite and holds only until `rows` is stepped again, so the
      // checksum is taken within this round.
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(rows->get(), 1));
      const auto len = static_cast<std::size_t>(sqlite3_column_bytes(rows->get(), 1));
      const Result<std::vector<std::uint8_t>> sum = signature_checksum(blob, len);
      if (!sum) {
        exec(db_, "ROLLBACK");
        return Failure{path_ + ": cannot upgrade the library: " + sum.error().text};
      }
      sqlite3_bind_blob(put->get(), 1, sum.value().data(), static_cast<int>(sum.value().size()), SQLITE_TRANSIENT);
      put->integer(2, sqlite3_column_int64(rows->get(), 0));
      if (sqlite3_step(put->get()) != SQLITE_DONE) return fail("cannot upgrade the library");
      // A statement must be reset before it can be bound and run again for the next row.
      sqlite3_reset(put->get());
    }
    if (rc != SQLITE_DONE) return fail("cannot upgrade the library");
  }
  // This has to follow the step from version 1, because the index names file_size, group_id and
  // the other columns added there.
  if (now.value() < 3 && !exec(db_, listing_v3())) return fail("cannot upgrade the library");
  // The version is part of the same transaction, so an interrupted upgrade leaves the old number
  // together with the old schema.
  if (now.value() < kLibrarySchemaVersion &&
      !exec(db_, "PRAGMA user_version = " + std::to_string(kLibrarySchemaVersion))) {
    return fail("cannot upgrade the library");
  }
  if (!exec(db_, "COMMIT")) return fail("cannot upgrade the library");
  version_ = kLibrarySchemaVersion;
  Result<bool> schema = check_schema(db_, version_);
  if (!schema) return Failure{path_ + ": " + schema.error().text};
  return true;
}

// ---- Reading and writing ---------------------------------------------------

// Every row from the listing index; a filtered few from the table, whose
// indexes find them.
Result<std::vector<Reference>> LibraryDb::select(const std::string& where, std::int64_t key) {
  // `where` is either empty or a clause with the one parameter ?1, which `key` fills. The budget
  // is left to the callers, list() and group_members().
  std::unique_ptr<Statement> st =
      Statement::prepare(db_, "SELECT " + columns(version_) + (where.empty() ? listing(version_) : " FROM reference ") +
                                  where + " ORDER BY id");
  if (!st) return failure("cannot read");
  if (!where.empty()) st->integer(1, key);
  std::vector<Reference> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    Result<Reference> r = read_row(st->get());
    if (!r) return Failure{path_ + ": " + r.error().text};
    out.push_back(std::move(r).value());
  }
  if (rc != SQLITE_DONE) return failure("cannot read");
  return out;
}

// Results come in the order of `ids`, and an id that is not stored is skipped, so the result can
// be shorter than the request: match by Reference::id, not by position.
Result<std::vector<Reference>> LibraryDb::find(const std::vector<std::int64_t>& ids) {
  budget_for_reading();
  std::unique_ptr<Statement> st =
      Statement::prepare(db_, "SELECT " + columns(version_) + listing(version_) + "WHERE id = ?1");
  if (!st) return failure("cannot read");
  std::vector<Reference> out;
  for (const std::int64_t id : ids) {
    // Needed before the next bind, since SQLite refuses to bind to a statement that is still on a
    // row.
    sqlite3_reset(st->get());
    st->integer(1, id);
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) return failure("cannot read");
    Result<Reference> r = read_row(st->get());
    if (!r) return Failure{path_ + ": " + r.error().text};
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<std::pair<std::uint64_t, std::uint64_t>> LibraryDb::totals() {
  budget_for_reading();
  // sum() over no rows is NULL; coalesce makes the total of an empty library 0.
  std::unique_ptr<Statement> st = Statement::prepare(db_, "SELECT count(*), coalesce(sum(frames), 0) FROM reference");
  if (!st || sqlite3_step(st->get()) != SQLITE_ROW) return failure("cannot read");
  return std::make_pair(static_cast<std::uint64_t>(sqlite3_column_int64(st->get(), 0)),
                        static_cast<std::uint64_t>(sqlite3_column_int64(st->get(), 1)));
}

// The answer can be out of date by the time of a write, so store() looks for the hash again under
// the write lock.
Result<bool> LibraryDb::contains_hash(const std::string& hash) {
  budget_for_reading();
  std::unique_ptr<Statement> st = Statement::prepare(db_, "SELECT 1 FROM reference WHERE hash = ?1");
  if (!st) return failure("cannot read");
  st->text(1, hash);
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure("cannot read");
}

namespace {

// Deletes the entries inside the caller's transaction, appending them to
// `removed`; a group that loses its first member is led by the next.
bool delete_entries(sqlite3* db, int version, const std::vector<std::int64_t>& ids, std::vector<Reference>& removed,
                    std::string& why) {
  std::unique_ptr<Statement> get =
      Statement::prepare(db, "SELECT " + columns(version) + " FROM reference WHERE id = ?1");
  std::unique_ptr<Statement> del = Statement::prepare(db, "DELETE FROM reference WHERE id = ?1");
  // Only the members that named the deleted entry as their key are changed. With 3 leading and 5
  // and 8 holding group_id 3, deleting 3 sets both to 5; deleting 5 instead changes nothing, as no
  // row holds group_id 5.
  std::unique_ptr<Statement> lead = Statement::prepare(
      db, "UPDATE reference SET group_id = (SELECT min(id) FROM reference WHERE group_id = ?1) WHERE group_id = ?1");
  if (!get || !del || !lead) {
    why = sqlite3_errmsg(db);
    return false;
  }
  for (const std::int64_t id : ids) {
    get->integer(1, id);
    const int rc = sqlite3_step(get->get());
    // An id that is not stored is no error; callers see from `removed` what really went.
    if (rc == SQLITE_DONE) {
      sqlite3_reset(get->get());
      continue;
    }
    if (rc != SQLITE_ROW) {
      why = sqlite3_errmsg(db);
      return false;
    }
    // Copied out before the reset, after which the row's values can no longer be read.
    Result<Reference> r = read_row(get->get());
    sqlite3_reset(get->get());
    if (!r) {
      why = r.error().text;
      return false;
    }
    del->integer(1, id);
    lead->integer(1, id);
    // The delete must come first: a leader whose group_id is its own id would otherwise still be
    // the minimum, and the group would keep the key of an entry about to go.
    if (sqlite3_step(del->get()) != SQLITE_DONE || sqlite3_step(lead->get()) != SQLITE_DONE) {
      why = sqlite3_errmsg(db);
      return false;
    }
    sqlite3_reset(del->get());
    sqlite3_reset(lead->get());
    // Only entries fully dealt with are listed. On false the earlier ones are still in `removed`,
    // so the caller has to roll back and drop the list.
    removed.push_back(std::move(r).value());
  }
  return true;
}

}  // namespace

// The stream and its checksum are made before the transaction begins, so other writers are not
// held up by that work. Inside it the order is: look for the hash, note the group's members,
// replace the entry of the same path, insert.
Result<LibraryDb::Stored> LibraryDb::store(const Reference& meta, const peaks::Signature& sig) {
  if (sig.peaks.size() > std::numeric_limits<std::uint32_t>::max()) return Failure{path_ + ": signature too large"};
  const Buffer stream = reference::signature_stream(sig);
  if (stream.size() > static_cast<std::size_t>(kMaxValueBytes)) return Failure{path_ + ": signature too large"};
  const Result<std::vector<std::uint8_t>> summed = signature_checksum(stream.data(), stream.size());
  if (!summed) return Failure{path_ + ": " + summed.error().text};
  const std::vector<std::uint8_t>& checksum = summed.value();
  budget_for_reading();
  auto fail = [&](const char* what) {
    Failure f = failure(what);
    exec(db_, "ROLLBACK");
    return f;
  };
  // The write lock is taken before the hash is looked up, so no other writer can add the same
  // content between the lookup and the insert.
  if (!exec(db_, "BEGIN IMMEDIATE")) return failure("cannot write");
  Stored out;
  {
    // Stored meanwhile by another writer, or before: counted as there.
    std::unique_ptr<Statement> have = Statement::prepare(db_, "SELECT id FROM reference WHERE hash = ?1");
    if (!have) return fail("cannot read");
    have->text(1, meta.hash);
    const int rc = sqlite3_step(have->get());
    if (rc == SQLITE_ROW) {
      out.id = sqlite3_column_int64(have->get(), 0);
      out.already = true;
      // The statement is finalised before the transaction it reads in is ended.
      have.reset();
      exec(db_, "ROLLBACK");
      return out;
    }
    if (rc != SQLITE_DONE) return fail("cannot read");
  }
  // The group to join: its key is its first (lowest) member's id, which
  // may be the entry this one replaces.
  std::vector<std::int64_t> members;
  if (meta.group > 0) {
    // coalesce gives each row the same group key as read_row does. The members are noted now
    // because delete_entries may give the group a new key.
    std::unique_ptr<Statement> g =
        Statement::prepare(db_, "SELECT id FROM reference WHERE coalesce(group_id, id) = ?1 ORDER BY id");
    if (!g) return fail("cannot read");
    g->integer(1, meta.group);
    int rc;
    while ((rc = sqlite3_step(g->get())) == SQLITE_ROW) members.push_back(sqlite3_column_int64(g->get(), 0));
    if (rc != SQLITE_DONE) return fail("cannot read");
  }
  {
    // An entry found here holds other content, since the same hash would have returned above; the
    // file at this path has changed and its old entry goes.
    std::unique_ptr<Statement> same_path = Statement::prepare(db_, "SELECT id FROM reference WHERE path = ?1");
    if (!same_path) return fail("cannot read");
    same_path->text(1, meta.path);
    std::vector<std::int64_t> old;
    int rc;
    while ((rc = sqlite3_step(same_path->get())) == SQLITE_ROW)
      old.push_back(sqlite3_column_int64(same_path->get(), 0));
    if (rc != SQLITE_DONE) return fail("cannot read");
    std::string why;
    if (!delete_entries(db_, version_, old, out.replaced, why)) {
      exec(db_, "ROLLBACK");
      return Failure{path_ + ": cannot replace the entry of " + meta.path + ": " + why};
    }
  }
  // The members are in ascending order, so the first survivor is the lowest, the same one
  // delete_entries makes the new key. With members 3, 5 and 8 and entry 3 replaced, both choose 5.
  // If no member is left the group stays 0 and the new entry stands alone.
  std::int64_t group = 0;
  for (const std::int64_t m : members) {
    bool gone = false;
    for (const Reference& r : out.replaced) gone = gone || r.id == m;
    if (!gone) {
      group = m;
      break;
    }
  }
  std::unique_ptr<Statement> st = Statement::prepare(
      db_,
      "INSERT INTO reference (name, path, seconds, format, source_rate, channels, hash, frames, peaks, "
      "signature, added_at, file_size, mtime_ns, artist, title, album, group_id, checksum) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
  if (!st) return fail("cannot write");
  // The bind numbers below follow the column list of the INSERT; a parameter that is not bound is
  // stored as NULL.
  sqlite3_stmt* s = st->get();
  st->text(1, meta.name);
  st->text(2, meta.path);
  sqlite3_bind_double(s, 3, meta.seconds);
  st->text(4, meta.format);
  st->integer(5, meta.source_rate);
  st->integer(6, meta.channels);
  st->text(7, meta.hash);
  // Frames and peaks come from the signature, not from `meta`, because load_where refuses an entry
  // whose columns disagree with its stream.
  st->integer(8, sig.frames);
  st->integer(9, static_cast<std::int64_t>(sig.peaks.size()));
  // SQLITE_STATIC spares a copy of the largest value; `stream` must stay unchanged until the
  // statement has run, and it outlives `st`.
  sqlite3_bind_blob64(s, 10, stream.data(), stream.size(), SQLITE_STATIC);
  st->text(11, utc_now());
  if (meta.file_size >= 0) st->integer(12, meta.file_size);
  // The size decides for the time as well: a negative time can be real, so it cannot itself mark
  // an unknown one.
  if (meta.file_size >= 0) st->integer(13, meta.mtime_ns);
  st->text(14, meta.artist);
  st->text(15, meta.title);
  st->text(16, meta.album);
  if (group > 0) st->integer(17, group);
  sqlite3_bind_blob(s, 18, checksum.data(), static_cast<int>(checksum.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(s) != SQLITE_DONE) return fail("cannot write");
  out.id = sqlite3_last_insert_rowid(db_);
  st.reset();
  if (!exec(db_, "COMMIT")) return fail("cannot commit");
  return out;
}

// As store(), but content already there is a failure instead of an answer. Entries replaced at the
// same path are not reported to the caller.
Result<std::int64_t> LibraryDb::add(const Reference& meta, const peaks::Signature& sig) {
  Result<Stored> s = store(meta, sig);
  if (!s) return s.error();
  if (s.value().already)
    return Failure{path_ + ": same content already stored (entry " + std::to_string(s.value().id) + ")"};
  return s.value().id;
}

// A single statement is its own transaction, so there is no BEGIN here. False means that no entry
// has this id.
Result<bool> LibraryDb::touch(std::int64_t id, std::int64_t file_size, std::int64_t mtime_ns) {
  budget_for_reading();
  std::unique_ptr<Statement> st =
      Statement::prepare(db_, "UPDATE reference SET file_size = ?2, mtime_ns = ?3 WHERE id = ?1");
  if (!st) return failure("cannot write");
  st->integer(1, id);
  st->integer(2, file_size);
  st->integer(3, mtime_ns);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return failure("cannot write");
  return sqlite3_changes(db_) == 1;
}

// All or nothing: a failure at one entry rolls back those deleted before it. The result holds just
// the entries that were stored.
Result<std::vector<Reference>> LibraryDb::remove_ids(const std::vector<std::int64_t>& ids) {
  budget_for_reading();
  if (!exec(db_, "BEGIN IMMEDIATE")) return failure("cannot write");
  std::vector<Reference> removed;
  std::string why;
  if (!delete_entries(db_, version_, ids, removed, why)) {
    exec(db_, "ROLLBACK");
    return Failure{path_ + ": cannot remove: " + why};
  }
  if (!exec(db_, "COMMIT")) {
    Failure f = failure("cannot commit");
    exec(db_, "ROLLBACK");
    return f;
  }
  return removed;
}

Result<std::vector<Reference>> LibraryDb::remove(const std::string& id_or_name) {
  std::vector<std::int64_t> ids;
  // A run of up to 18 digits is taken as an id, never as a name, so an entry named "123" is
  // removed by its id. Any other text removes every entry of that name.
  if (all_digits(id_or_name)) {
    ids.push_back(std::stoll(id_or_name));
  } else {
    budget_for_reading();
    std::unique_ptr<Statement> st = Statement::prepare(db_, "SELECT id FROM reference WHERE name = ?1 ORDER BY id");
    if (!st) return failure("cannot read");
    st->text(1, id_or_name);
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st->get(), 0));
    if (rc != SQLITE_DONE) return failure("cannot read");
  }
  return remove_ids(ids);
}

Result<std::vector<Reference>> LibraryDb::list() {
  budget_for_reading();
  return select("", 0);
}

Result<std::vector<Reference>> LibraryDb::group_members(std::int64_t group) {
  budget_for_reading();
  // Version 1 has no group_id column, so each entry is a group of its own.
  if (version_ < 2) return select("WHERE id = ?1", group);
  // The first half finds the leader, whether it holds NULL or its own id; the second finds the
  // others. If 3 holds NULL and 5 holds 3, group 3 gives both and group 5 gives nothing, since
  // entry 5 belongs elsewhere.
  return select("WHERE (id = ?1 AND (group_id IS NULL OR group_id = ?1)) OR group_id = ?1", group);
}

// Takes pairs of (id, group) and stores them all or none. An id that is not stored changes nothing
// and is no failure.
Result<bool> LibraryDb::set_groups(const std::vector<std::pair<std::int64_t, std::int64_t>>& groups) {
  budget_for_reading();
  if (!exec(db_, "BEGIN IMMEDIATE")) return failure("cannot write");
  std::unique_ptr<Statement> st = Statement::prepare(db_, "UPDATE reference SET group_id = ?2 WHERE id = ?1");
  auto fail = [&](const char* what) {
    Failure f = failure(what);
    st.reset();
    exec(db_, "ROLLBACK");
    return f;
  };
  if (!st) return fail("cannot write");
  for (const auto& [id, group] : groups) {
    st->integer(1, id);
    // An entry that leads its group or stands alone is written as NULL, as store() writes a new
    // entry without a group.
    if (group == id || group <= 0) {
      sqlite3_bind_null(st->get(), 2);
    } else {
      st->integer(2, group);
    }
    if (sqlite3_step(st->get()) != SQLITE_DONE) return fail("cannot write");
    sqlite3_reset(st->get());
  }
  st.reset();
  if (!exec(db_, "COMMIT")) return fail("cannot commit");
  return true;
}

Result<std::vector<std::pair<Reference, peaks::Signature>>> LibraryDb::load_where(const std::string& where,
                                                                                  std::int64_t key) {
  budget_for_reading();
  // The checksum follows the 17 columns of columns() at position 17 and the signature at 18. The
  // table is read here because the listing index holds neither.
  std::unique_ptr<Statement> st =
      Statement::prepare(db_, "SELECT " + columns(version_) + ", " + checksum_column(version_) +
                                  ", signature FROM reference " + where + " ORDER BY id");
  if (!st) return failure("cannot read");
  if (!where.empty()) st->integer(1, key);
  std::vector<std::pair<Reference, peaks::Signature>> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    Result<Reference> r = read_row(st->get());
    if (!r) return Failure{path_ + ": " + r.error().text};
    Reference& ref = r.value();
    const std::string entry = path_ + ": entry " + std::to_string(ref.id) + " (" + ref.name + "): ";
    // sqlite3_column_blob would hand over the bytes of a text value too, so the type is checked
    // first.
    if (sqlite3_column_type(st->get(), 18) != SQLITE_BLOB) return Failure{entry + "signature is not a blob"};
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(st->get(), 18));
    const auto len = static_cast<std::size_t>(sqlite3_column_bytes(st->get(), 18));
    if (version_ >= 2) {
      const Result<std::vector<std::uint8_t>> summed = signature_checksum(blob, len);
      if (!summed) return Failure{entry + summed.error().text};
      const std::vector<std::uint8_t>& want = summed.value();
      const auto* sum = static_cast<const std::uint8_t*>(sqlite3_column_blob(st->get(), 17));
      const auto sum_len = static_cast<std::size_t>(sqlite3_column_bytes(st->get(), 17));
      // The type and length are tested before memcmp, which therefore never sees a null or short
      // stored checksum.
      if (sqlite3_column_type(st->get(), 17) != SQLITE_BLOB || sum_len != want.size() ||
          std::memcmp(sum, want.data(), want.size()) != 0) {
        return Failure{entry + "stored signature fails its checksum"};
      }
    }
    // Parsed only after the checksum has matched, so changed bytes are reported as such and not as
    // a parse error.
    Result<peaks::Signature> sig = reference::parse_signature_stream(blob, len);
    if (!sig) return Failure{entry + "stored signature does not parse: " + sig.error().text};
    if (sig.value().frames != ref.frames || sig.value().peaks.size() != ref.peaks) {
      return Failure{entry + "stored signature disagrees with its frames and peaks columns"};
    }
    // `ref` refers into this round's `r`, which is not used again after the move.
    out.emplace_back(std::move(ref), std::move(sig).value());
  }
  if (rc != SQLITE_DONE) return failure("cannot read");
  return out;
}

Result<std::vector<std::pair<Reference, peaks::Signature>>> LibraryDb::load() { return load_where("", 0); }

// An empty optional means there is no such entry; a Failure means it could not be read or did not
// pass the checks. Callers need to tell the two apart, as an entry may be removed while they work.
Result<std::optional<std::pair<Reference, peaks::Signature>>> LibraryDb::load_one(std::int64_t id) {
  Result<std::vector<std::pair<Reference, peaks::Signature>>> one = load_where("WHERE id = ?1", id);
  if (!one) return one.error();
  if (one.value().empty()) return std::optional<std::pair<Reference, peaks::Signature>>();
  return std::optional<std::pair<Reference, peaks::Signature>>(std::move(one.value().front()));
}

Result<std::vector<std::int64_t>> LibraryDb::ids() {
  budget_for_reading();
  std::unique_ptr<Statement> st = Statement::prepare(db_, "SELECT id FROM reference ORDER BY id");
  if (!st) return failure("cannot read");
  std::vector<std::int64_t> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st->get(), 0));
  if (rc != SQLITE_DONE) return failure("cannot read");
  return out;
}

Result<std::string> LibraryDb::change_mark() {
  budget_for_reading();
  // Both reads in one statement, so they describe one state.
  std::unique_ptr<Statement> st =
      Statement::prepare(db_,
                         "SELECT (SELECT seq FROM sqlite_sequence WHERE name = 'reference'),"
                         " (SELECT id || ':' || hash FROM reference ORDER BY id DESC LIMIT 1)");
  if (!st) return failure("cannot read");
  if (sqlite3_step(st->get()) != SQLITE_ROW) return failure("cannot read");
  // AUTOINCREMENT's counter does not fall when entries go, so an addition shows even after its
  // removal. Removing the newest of seven entries keeps "given 7" but changes the newest id and
  // hash; removing an older one leaves the mark as it was. A new library gives "given 0 newest "
  // with nothing after it.
  return "given " + std::to_string(sqlite3_column_int64(st->get(), 0)) + " newest " + text_column(st->get(), 1);
}

// ---- Content hash ----------------------------------------------------------

namespace {
// Byte 0xAF gives digits 10 and 15, "af". Lower case is part of the form, because hashes are
// compared as text.
std::string hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (const std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}
}  // namespace

// Gives the same text as content_hash does for a file of the same bytes.
Result<std::string> content_hash_bytes(const std::uint8_t* data, std::size_t len) {
  Result<Sha256Digest> digest = sha256(data, len);
  if (!digest) return digest.error();
  return hex(digest.value());
}

// Read in blocks rather than mapped: the memory stays small for a file of
// any length, and a file that shrinks while hashed is an error, not a signal.
Result<std::string> content_hash(const std::string& path) {
  Result<std::unique_ptr<ByteSource>> source = open_byte_source(path);
  if (!source) return source.error();
  Result<Sha256> hash = Sha256::start();
  if (!hash) return hash.error();
  std::vector<std::uint8_t> block(1 << 20);
  for (;;) {
    const std::size_t n = source.value()->read(block.data(), block.size());
    // Zero stands for the end and for a failed read alike, so the error is asked for after the
    // loop; without that, the hash of a part would pass for the hash of the whole file.
    if (n == 0) break;
    hash.value().add(block.data(), n);
  }
  if (source.value()->error()) return Failure{*source.value()->error()};
  return hex(hash.value().finish());
}

// The first usable setting wins. VESK_LIBRARY is taken as it is, even a relative path, while the
// two folder variables count only when absolute. An empty result means none was usable, and the
// caller has to handle it; nothing is created here.
std::string default_library_path() {
  const char* named = std::getenv("VESK_LIBRARY");
  if (named != nullptr && *named != '\0') return named;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data == '/') return std::string(data) + "/vesk/library.db";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::string(home) + "/.local/share/vesk/library.db";
  return "";
}

}  // namespace vesk::tool
