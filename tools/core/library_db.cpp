// SPDX-License-Identifier: MIT
#include "library_db.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>

#include "file_bytes.hpp"
#include "reference/signature_parse.hpp"
#include "reference/signature_stream.hpp"

namespace vesk::tool {
namespace {

constexpr const char* kSchema =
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

constexpr const char* kColumns =
    "id, name, path, seconds, format, source_rate, channels, hash, frames, peaks, added_at";

// A prepared statement, finalised on every path out.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(st_); }

  static std::unique_ptr<Statement> prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return nullptr;
    }
    return std::unique_ptr<Statement>(new Statement(st));
  }

  sqlite3_stmt* get() const { return st_; }

 private:
  explicit Statement(sqlite3_stmt* st) : st_(st) {}
  sqlite3_stmt* st_;
};

std::string text_column(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  const int n = sqlite3_column_bytes(st, col);
  return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n));
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether an integer column holds a value of the declared range.
bool in_range(sqlite3_stmt* st, int col, std::int64_t lo, std::int64_t hi) {
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return false;
  const std::int64_t v = sqlite3_column_int64(st, col);
  return v >= lo && v <= hi;
}

}  // namespace

// ---- Opening ---------------------------------------------------------------

LibraryDb::LibraryDb(LibraryDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

LibraryDb& LibraryDb::operator=(LibraryDb&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

LibraryDb::~LibraryDb() { sqlite3_close_v2(db_); }

namespace {

// A one-shot statement with no result rows.
bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

Result<std::int64_t> pragma_int(sqlite3* db, const char* sql) {
  std::unique_ptr<Statement> st = Statement::prepare(db, sql);
  if (!st) return Failure{sqlite3_errmsg(db)};
  const int rc = sqlite3_step(st->get());
  if (rc != SQLITE_ROW) return Failure{sqlite3_errmsg(db)};
  return sqlite3_column_int64(st->get(), 0);
}

}  // namespace

Result<LibraryDb> LibraryDb::open(const std::string& path, bool create) {
  auto fail = [&](const std::string& why) { return Failure{path + ": " + why}; };
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail("is a directory");
  if (!exists && !create) return fail("no such file");

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  LibraryDb db(raw, path);
  if (rc != SQLITE_OK) {
    return fail(std::string("cannot open the database: ") + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 1);

  // Reading the header fields is the first read of the file: a file that is
  // not SQLite at all fails here.
  Result<std::int64_t> app = pragma_int(raw, "PRAGMA application_id");
  if (!app) return fail("not a vesk reference library (" + app.error().text + ")");
  Result<std::int64_t> version = pragma_int(raw, "PRAGMA user_version");
  if (!version) return fail("not a vesk reference library (" + version.error().text + ")");
  Result<std::int64_t> tables = pragma_int(raw, "SELECT count(*) FROM sqlite_master");
  if (!tables) return fail("damaged database (" + tables.error().text + ")");

  if (app.value() == 0 && version.value() == 0 && tables.value() == 0) {
    if (!create) return fail("not a vesk reference library (an empty database)");
    if (!exec(raw, "PRAGMA journal_mode=WAL")) return fail(std::string("cannot use WAL: ") + sqlite3_errmsg(raw));
    const std::string setup = std::string("BEGIN IMMEDIATE; ") + kSchema +
                              "; PRAGMA application_id = " + std::to_string(kLibraryApplicationId) +
                              "; PRAGMA user_version = " + std::to_string(kLibrarySchemaVersion) + "; COMMIT;";
    if (!exec(raw, setup.c_str())) {
      const std::string why = sqlite3_errmsg(raw);
      exec(raw, "ROLLBACK");
      return fail("cannot create the library: " + why);
    }
    return db;
  }
  if (app.value() != kLibraryApplicationId) {
    return fail("not a vesk reference library (application id " + std::to_string(app.value()) + ")");
  }
  if (version.value() > kLibrarySchemaVersion) {
    return fail("made by a newer vesk (schema version " + std::to_string(version.value()) + ", this one reads " +
                std::to_string(kLibrarySchemaVersion) + ")");
  }
  if (version.value() != kLibrarySchemaVersion) {
    return fail("unknown schema version " + std::to_string(version.value()));
  }
  // The table must have the columns this version reads.
  std::unique_ptr<Statement> probe =
      Statement::prepare(raw, std::string("SELECT ") + kColumns + ", signature FROM reference LIMIT 0");
  if (!probe) return fail(std::string("damaged library (") + sqlite3_errmsg(raw) + ")");
  if (!exec(raw, "PRAGMA journal_mode=WAL")) return fail(std::string("cannot use WAL: ") + sqlite3_errmsg(raw));
  return db;
}

// ---- Reading and writing ---------------------------------------------------

namespace {

// Reads one row of kColumns into a Reference, checking every field, or says
// which one is wrong.
Result<Reference> read_row(sqlite3_stmt* st) {
  Reference r;
  r.id = sqlite3_column_int64(st, 0);
  r.name = text_column(st, 1);
  const char* bad = nullptr;
  if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) bad = "id";
  r.path = text_column(st, 2);
  const int seconds_type = sqlite3_column_type(st, 3);
  if (seconds_type != SQLITE_FLOAT && seconds_type != SQLITE_INTEGER) bad = "seconds";
  r.seconds = sqlite3_column_double(st, 3);
  r.format = text_column(st, 4);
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
  if (bad != nullptr) {
    return Failure{"entry " + std::to_string(r.id) + " (" + r.name + "): bad value in column " + bad};
  }
  return r;
}

}  // namespace

Result<bool> LibraryDb::contains_hash(const std::string& hash) {
  std::unique_ptr<Statement> st = Statement::prepare(db_, "SELECT 1 FROM reference WHERE hash = ?1");
  if (!st) return Failure{path_ + ": " + sqlite3_errmsg(db_)};
  sqlite3_bind_text(st->get(), 1, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Failure{path_ + ": " + sqlite3_errmsg(db_)};
}

Result<std::int64_t> LibraryDb::add(const Reference& meta, const peaks::Signature& sig) {
  if (sig.peaks.size() > std::numeric_limits<std::uint32_t>::max()) return Failure{path_ + ": signature too large"};
  const Buffer stream = reference::signature_stream(sig);
  auto fail = [&](const char* what) {
    const std::string why = sqlite3_errmsg(db_);
    exec(db_, "ROLLBACK");
    return Failure{path_ + ": " + what + ": " + why};
  };
  if (!exec(db_, "BEGIN IMMEDIATE")) return Failure{path_ + ": cannot write: " + sqlite3_errmsg(db_)};
  std::unique_ptr<Statement> st = Statement::prepare(
      db_,
      "INSERT INTO reference (name, path, seconds, format, source_rate, channels, hash, frames, peaks, "
      "signature, added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!st) return fail("cannot write");
  sqlite3_stmt* s = st->get();
  const std::string added_at = utc_now();
  sqlite3_bind_text(s, 1, meta.name.data(), static_cast<int>(meta.name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, meta.path.data(), static_cast<int>(meta.path.size()), SQLITE_TRANSIENT);
  sqlite3_bind_double(s, 3, meta.seconds);
  sqlite3_bind_text(s, 4, meta.format.data(), static_cast<int>(meta.format.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 5, meta.source_rate);
  sqlite3_bind_int64(s, 6, meta.channels);
  sqlite3_bind_text(s, 7, meta.hash.data(), static_cast<int>(meta.hash.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 8, sig.frames);
  sqlite3_bind_int64(s, 9, static_cast<std::int64_t>(sig.peaks.size()));
  sqlite3_bind_blob64(s, 10, stream.data(), stream.size(), SQLITE_STATIC);
  sqlite3_bind_text(s, 11, added_at.data(), static_cast<int>(added_at.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) {
    if (rc == SQLITE_CONSTRAINT_UNIQUE) return fail("same content already stored");
    return fail("cannot write");
  }
  const std::int64_t id = sqlite3_last_insert_rowid(db_);
  st.reset();
  if (!exec(db_, "COMMIT")) return fail("cannot commit");
  return id;
}

Result<std::vector<Reference>> LibraryDb::remove(const std::string& id_or_name) {
  const bool by_id = all_digits(id_or_name);
  const std::string where = by_id ? " WHERE id = ?1" : " WHERE name = ?1";
  auto fail = [&](const char* what) {
    const std::string why = sqlite3_errmsg(db_);
    exec(db_, "ROLLBACK");
    return Failure{path_ + ": " + what + ": " + why};
  };
  auto bind = [&](sqlite3_stmt* s) {
    if (by_id) {
      sqlite3_bind_int64(s, 1, std::stoll(id_or_name));
    } else {
      sqlite3_bind_text(s, 1, id_or_name.data(), static_cast<int>(id_or_name.size()), SQLITE_TRANSIENT);
    }
  };
  if (!exec(db_, "BEGIN IMMEDIATE")) return Failure{path_ + ": cannot write: " + sqlite3_errmsg(db_)};
  std::vector<Reference> removed;
  {
    std::unique_ptr<Statement> st =
        Statement::prepare(db_, std::string("SELECT ") + kColumns + " FROM reference" + where + " ORDER BY id");
    if (!st) return fail("cannot read");
    bind(st->get());
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
      Result<Reference> r = read_row(st->get());
      if (!r) {
        exec(db_, "ROLLBACK");
        return Failure{path_ + ": " + r.error().text};
      }
      removed.push_back(std::move(r).value());
    }
    if (rc != SQLITE_DONE) return fail("cannot read");
  }
  std::unique_ptr<Statement> del = Statement::prepare(db_, "DELETE FROM reference" + where);
  if (!del) return fail("cannot write");
  bind(del->get());
  if (sqlite3_step(del->get()) != SQLITE_DONE) return fail("cannot write");
  del.reset();
  if (!exec(db_, "COMMIT")) return fail("cannot commit");
  return removed;
}

Result<std::vector<Reference>> LibraryDb::list() {
  std::unique_ptr<Statement> st =
      Statement::prepare(db_, std::string("SELECT ") + kColumns + " FROM reference ORDER BY id");
  if (!st) return Failure{path_ + ": cannot read: " + sqlite3_errmsg(db_)};
  std::vector<Reference> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    Result<Reference> r = read_row(st->get());
    if (!r) return Failure{path_ + ": " + r.error().text};
    out.push_back(std::move(r).value());
  }
  if (rc != SQLITE_DONE) return Failure{path_ + ": cannot read: " + sqlite3_errmsg(db_)};
  return out;
}

namespace {

// A row of kColumns and the signature, parsed and checked against its
// frames and peaks columns.
Result<std::pair<Reference, peaks::Signature>> read_entry(sqlite3_stmt* st, const std::string& path) {
  Result<Reference> r = read_row(st);
  if (!r) return Failure{path + ": " + r.error().text};
  Reference& ref = r.value();
  const std::string entry = path + ": entry " + std::to_string(ref.id) + " (" + ref.name + "): ";
  if (sqlite3_column_type(st, 11) != SQLITE_BLOB) return Failure{entry + "signature is not a blob"};
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 11));
  const auto len = static_cast<std::size_t>(sqlite3_column_bytes(st, 11));
  Result<peaks::Signature> sig = reference::parse_signature_stream(blob, len);
  if (!sig) return Failure{entry + "stored signature does not parse: " + sig.error().text};
  if (sig.value().frames != ref.frames || sig.value().peaks.size() != ref.peaks) {
    return Failure{entry + "stored signature disagrees with its frames and peaks columns"};
  }
  return std::make_pair(std::move(ref), std::move(sig).value());
}

}  // namespace

Result<std::vector<std::pair<Reference, peaks::Signature>>> LibraryDb::load() {
  std::unique_ptr<Statement> st =
      Statement::prepare(db_, std::string("SELECT ") + kColumns + ", signature FROM reference ORDER BY id");
  if (!st) return Failure{path_ + ": cannot read: " + sqlite3_errmsg(db_)};
  std::vector<std::pair<Reference, peaks::Signature>> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    Result<std::pair<Reference, peaks::Signature>> e = read_entry(st->get(), path_);
    if (!e) return e.error();
    out.push_back(std::move(e).value());
  }
  if (rc != SQLITE_DONE) return Failure{path_ + ": cannot read: " + sqlite3_errmsg(db_)};
  return out;
}

Result<std::optional<std::pair<Reference, peaks::Signature>>> LibraryDb::load_one(std::int64_t id) {
  std::unique_ptr<Statement> st =
      Statement::prepare(db_, std::string("SELECT ") + kColumns + ", signature FROM reference WHERE id = ?1");
  if (!st) return Failure{path_ + ": cannot read: " + sqlite3_errmsg(db_)};
  sqlite3_bind_int64(st->get(), 1, id);
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE) return std::optional<std::pair<Reference, peaks::Signature>>();
  if (rc != SQLITE_ROW) return Failure{path_ + ": cannot read: " + sqlite3_errmsg(db_)};
  Result<std::pair<Reference, peaks::Signature>> e = read_entry(st->get(), path_);
  if (!e) return e.error();
  return std::optional<std::pair<Reference, peaks::Signature>>(std::move(e).value());
}

Result<std::vector<std::int64_t>> LibraryDb::ids() {
  std::unique_ptr<Statement> st = Statement::prepare(db_, "SELECT id FROM reference ORDER BY id");
  if (!st) return Failure{path_ + ": cannot read: " + sqlite3_errmsg(db_)};
  std::vector<std::int64_t> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st->get(), 0));
  if (rc != SQLITE_DONE) return Failure{path_ + ": cannot read: " + sqlite3_errmsg(db_)};
  return out;
}

Result<std::string> LibraryDb::change_mark() {
  // Both reads in one transaction, so they describe one state.
  std::unique_ptr<Statement> st =
      Statement::prepare(db_,
                         "SELECT (SELECT seq FROM sqlite_sequence WHERE name = 'reference'),"
                         " (SELECT id || ':' || hash FROM reference ORDER BY id DESC LIMIT 1)");
  if (!st) return Failure{path_ + ": cannot read: " + sqlite3_errmsg(db_)};
  if (sqlite3_step(st->get()) != SQLITE_ROW) return Failure{path_ + ": cannot read: " + sqlite3_errmsg(db_)};
  return "given " + std::to_string(sqlite3_column_int64(st->get(), 0)) + " newest " + text_column(st->get(), 1);
}

// ---- Content hash ----------------------------------------------------------

std::string content_hash_bytes(const std::uint8_t* data, std::size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, len, digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

Result<std::string> content_hash(const std::string& path) {
  Result<FileBytes> bytes = FileBytes::open(path);
  if (!bytes) return bytes.error();
  return content_hash_bytes(bytes.value().data(), bytes.value().size());
}

}  // namespace vesk::tool
