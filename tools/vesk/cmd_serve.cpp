// SPDX-License-Identifier: MIT
// vesk serve: the reference library as an HTTP/JSON service. Reads match
// in parallel through the candidate index, as `vesk identify` does (the
// references' entries held in a snapshot for listing), or against every
// reference held in memory when the index cannot stand for the library;
// writes go one at a time through the library's own writer paths (the
// candidate index kept in step) and then publish a new snapshot.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_util.hpp"
#include "commands.hpp"
#include "exit_codes.hpp"
#include "folder_walk.hpp"
#include "held_file.hpp"
#include "identify_answer.hpp"
#include "identify_json.hpp"
#include "library_add.hpp"
#include "library_json.hpp"
#include "process_memory.hpp"
#include "serve_command.hpp"
#include "serve_queue.hpp"
#include "serve_token.hpp"
#include "two_stage.hpp"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tool::file_reference;
using tool::Item;
using tool::Outcome;
using tool::process;
using tool::Recordings;
using tool::stored_path;

struct ServeOptions {
  std::string library;
  std::string listen = "127.0.0.1:8080";
  std::vector<std::string> allow_paths;
  std::string token_file;
  std::size_t max_upload = 64u << 20;
  unsigned timeout = 30;
  unsigned max_clients = 64;
};

constexpr std::size_t kMaxPage = 1000;  // references per GET /references page

// The library as one read saw it, shared by the requests that began while
// it was the newest.
struct Snapshot {
  // The references' entries; with their signatures and an index of them
  // only when the candidate index cannot be used (`indexed` false).
  ReferenceSet set;
  std::string mark;  // the library's change mark when read
  std::size_t ids = 0;
  bool indexed = false;
  // Readers of the library and its candidate index, one for each request
  // in flight and kept for the next: each holds its query's working storage.
  mutable std::mutex pool_mu;
  mutable std::vector<std::unique_ptr<tool::IndexedLibrary>> pool;

  // A reader for one request (null when the index no longer stands for the
  // library), and its return.
  std::unique_ptr<tool::IndexedLibrary> take_reader(const std::string& path) const;
  void give_back(std::unique_ptr<tool::IndexedLibrary> lib) const;
};

std::unique_ptr<tool::IndexedLibrary> Snapshot::take_reader(const std::string& path) const {
  {
    std::lock_guard<std::mutex> lock(pool_mu);
    if (!pool.empty()) {
      auto lib = std::move(pool.back());
      pool.pop_back();
      return lib;
    }
  }
  auto lib = tool::IndexedLibrary::open(path);
  if (!lib || !lib.value().stale().empty()) return nullptr;
  return std::make_unique<tool::IndexedLibrary>(std::move(lib).value());
}

void Snapshot::give_back(std::unique_ptr<tool::IndexedLibrary> lib) const {
  std::lock_guard<std::mutex> lock(pool_mu);
  pool.push_back(std::move(lib));
}

// Reads the library: its entries, and the first reader of its candidate
// index when the index stands for it; else every reference whole, for
// matching against all of them (`vesk identify`'s fallback, with its note).
Result<std::shared_ptr<const Snapshot>> read_snapshot(const std::string& path) {
  auto snap = std::make_shared<Snapshot>();
  {
    // The mark is read first: a change between the two reads leaves an
    // older mark, and the next check reads the library again.
    auto db = tool::LibraryDb::open(path, tool::Access::ReadOnly);
    if (!db) return db.error();
    auto mark = db.value().change_mark();
    if (!mark) return mark.error();
    snap->mark = mark.value();
  }
  if (std::optional<tool::IndexedLibrary> lib = open_indexed(path, "serve")) {
    auto listed = lib->db().list();
    if (!listed) return listed.error();
    snap->set.meta = std::move(listed).value();
    snap->indexed = true;
    snap->pool.push_back(std::make_unique<tool::IndexedLibrary>(std::move(*lib)));
  } else {
    Problems problems("serve");
    if (load_references(path, {}, true, problems, snap->set) != kExitOk) return Failure{path + ": cannot be read"};
  }
  snap->ids = snap->set.meta.size();
  return std::shared_ptr<const Snapshot>(std::move(snap));
}

// At most `n` callers at once; identify's work is bounded by the cores, not
// by the connections.
class Permits {
 public:
  explicit Permits(unsigned n) : free_(n) {}
  void acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned free_;
};

struct Service {
  ServeOptions opt;
  WriteToken token;
  std::vector<fs::path> roots;  // --allow-path, resolved
  std::mutex snap_mu;
  std::shared_ptr<const Snapshot> snap;
  std::mutex write_mu;    // one writer at a time
  std::mutex refresh_mu;  // one look at the library's mark at a time
  std::chrono::steady_clock::time_point checked;
  Permits permits{std::max(1u, std::thread::hardware_concurrency())};
  std::string temp_dir;  // uploads being added

  std::shared_ptr<const Snapshot> current() {
    std::lock_guard<std::mutex> lock(snap_mu);
    return snap;
  }
  void publish(std::shared_ptr<const Snapshot> s) {
    std::lock_guard<std::mutex> lock(snap_mu);
    snap = std::move(s);
  }
};

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(json_text(body) + "\n", "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& text) {
  send_json(res, status, json{{"error", text}});
}

// The snapshot for a read: the newest, read again first when another
// process changed the library (looked at once a second at most).
std::shared_ptr<const Snapshot> snapshot_for_read(Service& s) {
  std::unique_lock<std::mutex> look(s.refresh_mu, std::try_to_lock);
  if (!look.owns_lock()) return s.current();
  const auto now = std::chrono::steady_clock::now();
  if (now - s.checked < std::chrono::seconds(1)) return s.current();
  s.checked = now;
  auto have = s.current();
  auto db = tool::LibraryDb::open(s.opt.library, tool::Access::ReadOnly);
  if (!db) return have;
  auto mark = db.value().change_mark();
  auto ids = db.value().ids();
  if (!mark || !ids || (mark.value() == have->mark && ids.value().size() == have->ids)) return have;
  std::lock_guard<std::mutex> write(s.write_mu);  // a write of ours publishes its own
  auto fresh = read_snapshot(s.opt.library);
  if (!fresh) return have;
  s.publish(fresh.value());
  return fresh.value();
}

// A whole-number URL parameter in [lo, hi], or `fallback` when absent.
Result<std::size_t> size_param(const httplib::Request& req, const char* name, std::size_t fallback, std::size_t lo,
                               std::size_t hi) {
  if (!req.has_param(name)) return fallback;
  const std::string v = req.get_param_value(name);
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Failure{std::string(name) + ": not a whole number: " + v};
  const std::size_t n = std::stoull(v);
  if (n < lo || n > hi)
    return Failure{std::string(name) + ": " + v + " is outside " + std::to_string(lo) + ".." + std::to_string(hi)};
  return n;
}

Result<bool> flag_param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return false;
  const std::string v = req.get_param_value(name);
  if (v.empty() || v == "1" || v == "true") return true;
  if (v == "0" || v == "false") return false;
  return Failure{std::string(name) + ": not true or false: " + v};
}

// identify's options from the URL: top, threshold, no-search, search.
Result<IdentifyOptions> identify_options(const httplib::Request& req) {
  IdentifyOptions o;
  auto top = size_param(req, "top", o.top, 1, 1000000);
  if (!top) return top.error();
  o.top = top.value();
  if (req.has_param("threshold")) {
    const std::string v = req.get_param_value("threshold");
    char* end = nullptr;
    errno = 0;
    const double t = std::strtod(v.c_str(), &end);
    if (v.empty() || end != v.c_str() + v.size() || errno != 0 || !(t >= 0.0 && t <= 1000.0))
      return Failure{"threshold: not a number in 0..1000: " + v};
    o.threshold = t;
  }
  auto no_search = flag_param(req, "no-search");
  if (!no_search) return no_search.error();
  o.no_search = no_search.value();
  const std::string range = req.has_param("search") ? req.get_param_value("search") : "0.9:1.1";
  if (o.no_search && req.has_param("search")) return Failure{"search and no-search exclude each other"};
  auto parsed = tool::parse_range(range, o.search);
  if (!parsed) return Failure{"search: " + parsed.error().text};
  o.search = parsed.value();
  return o;
}

// The uploaded audio: the multipart field `audio`, else the whole body,
// whatever its content type. Read here rather than by the server so that
// the limits answer in their own words.
struct Upload {
  std::vector<std::uint8_t> bytes;
  std::string filename;  // as the client named it, if it did
};

struct UploadError {
  int status;
  std::string text;
};

// The length a request says its body has; 0 when it has none.
std::uint64_t declared_length(const httplib::Request& req) {
  const std::string v = req.get_header_value("Content-Length");
  if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return req.has_header("Transfer-Encoding") ? 1 : 0;
  return std::stoull(v);
}

Result<Upload, UploadError> read_upload(const Service& s, const httplib::Request& req,
                                        const httplib::ContentReader& reader) {
  const std::uint64_t declared = declared_length(req);
  if (declared == 0) return UploadError{400, "empty upload: no audio in the request"};
  // The server refuses a declared length over the limit before reading.
  if (declared > s.opt.max_upload)
    return UploadError{413, "the upload is larger than the service takes (--max-upload)"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.opt.timeout);
  bool late = false, big = false;
  std::size_t total = 0;
  const auto take = [&](std::string& to, const char* data, std::size_t len) {
    total += len;
    if (total > s.opt.max_upload) return !(big = true);
    if (std::chrono::steady_clock::now() > deadline) return !(late = true);
    to.append(data, len);
    return true;
  };
  std::string body;
  std::vector<httplib::MultipartFormData> parts;
  const bool read = req.is_multipart_form_data()
                        ? reader(
                              [&](const httplib::MultipartFormData& part) {
                                parts.push_back(part);
                                return true;
                              },
                              [&](const char* data, std::size_t len) {
                                return !parts.empty() && take(parts.back().content, data, len);
                              })
                        : reader([&](const char* data, std::size_t len) { return take(body, data, len); });
  if (big) return UploadError{413, "the upload is larger than the service takes (--max-upload)"};
  // A stall as long as the timeout ends the read too.
  if (!read && std::chrono::steady_clock::now() >= deadline) late = true;
  if (late) return UploadError{408, "the upload took longer than the service waits (--timeout)"};
  if (!read) return UploadError{400, "the upload ended before its end (a broken or malformed request)"};
  Upload u;
  if (req.is_multipart_form_data()) {
    const auto audio =
        std::find_if(parts.begin(), parts.end(), [](const httplib::MultipartFormData& p) { return p.name == "audio"; });
    if (audio == parts.end()) return UploadError{400, "no multipart field \"audio\""};
    u.bytes.assign(audio->content.begin(), audio->content.end());
    u.filename = audio->filename;
  } else {
    u.bytes.assign(body.begin(), body.end());
  }
  if (u.bytes.empty()) return UploadError{400, "empty upload: no audio in the request"};
  return u;
}

void handle_identify(Service& s, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
  auto up = read_upload(s, req, reader);
  if (!up) return send_error(res, up.error().status, up.error().text);
  auto o = identify_options(req);
  if (!o) return send_error(res, 400, o.error().text);
  auto snap = snapshot_for_read(s);
  QueryInput q{up.value().filename.empty() ? "-" : up.value().filename, "", &up.value().bytes, std::nullopt};
  s.permits.acquire();
  std::unique_ptr<tool::IndexedLibrary> lib = snap->indexed ? snap->take_reader(s.opt.library) : nullptr;
  if (snap->indexed && lib == nullptr) {
    // The index stopped standing for the library since the snapshot (a
    // change made without it): the library is read again, whole.
    std::lock_guard<std::mutex> write(s.write_mu);
    auto fresh = read_snapshot(s.opt.library);
    if (!fresh) {
      s.permits.release();
      return send_error(res, 500, fresh.error().text);
    }
    s.publish(fresh.value());
    snap = fresh.value();
    if (snap->indexed && (lib = snap->take_reader(s.opt.library)) == nullptr) {
      s.permits.release();
      return send_error(res, 503, "the library changed while it was read; ask again");
    }
  }
  auto answer = answer_query(o.value(), snap->set, lib.get(), q);
  if (lib != nullptr) snap->give_back(std::move(lib));
  s.permits.release();
  if (!answer) return send_error(res, 500, answer.error().text);
  const Answer& a = answer.value();
  if (a.status == "unreadable") return send_error(res, 400, a.reason);
  if (!a.info.warning.empty()) return send_error(res, 400, "truncated: " + a.info.warning);
  send_json(res, 200, identify_json(snap->set.meta.size(), o.value().threshold, {a}));
}

void handle_list(Service& s, const httplib::Request& req, httplib::Response& res) {
  auto offset = size_param(req, "offset", 0, 0, ~std::size_t{0} >> 1);
  auto limit = size_param(req, "limit", 100, 1, kMaxPage);
  if (!offset) return send_error(res, 400, offset.error().text);
  if (!limit) return send_error(res, 400, limit.error().text);
  const std::string needle = folded(req.has_param("search") ? req.get_param_value("search") : "");
  const auto snap = snapshot_for_read(s);
  json page = json::array();
  std::size_t total = 0;
  for (const tool::Reference& r : snap->set.meta) {
    if (!needle.empty() && !reference_matches(r, needle)) continue;
    if (total >= offset.value() && page.size() < limit.value()) page.push_back(reference_json(r));
    ++total;
  }
  send_json(res, 200,
            json{{"total", total}, {"offset", offset.value()}, {"limit", limit.value()}, {"references", page}});
}

void handle_stats(Service& s, httplib::Response& res) {
  const auto snap = snapshot_for_read(s);
  send_json(res, 200, summary_json(s.opt.library, summarize(s.opt.library, snap->set.meta)));
}

// Refuses a write (and says so) unless the service has a token and the
// request gives it.
bool authorised(const Service& s, const httplib::Request& req, httplib::Response& res) {
  if (!s.token.configured()) {
    send_error(res, 403, "the service is read-only: no write token is configured");
    return false;
  }
  const auto given = bearer_token(req.get_header_value("Authorization"));
  if (!given) {
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, 401, "a write needs the header Authorization: Bearer TOKEN");
    return false;
  }
  if (!s.token.matches(*given)) {
    send_error(res, 403, "wrong token");
    return false;
  }
  return true;
}

// A server-side path inside one of the --allow-path roots once every
// symbolic link is resolved, or why not.
Result<std::string> allowed_path(const Service& s, const std::string& given) {
  if (s.roots.empty()) return Failure{"adding from a server-side path is off (no --allow-path)"};
  std::error_code ec;
  const fs::path real = fs::canonical(given, ec);
  if (ec) return Failure{given + ": " + ec.message()};
  for (const fs::path& root : s.roots) {
    auto r = root.begin();
    auto p = real.begin();
    while (r != root.end() && p != real.end() && *r == *p) ++r, ++p;
    if (r == root.end()) return real.string();
  }
  return Failure{given + ": outside the folders the service may read (--allow-path)"};
}

// A file of the upload, removed when done with.
class TempFile {
 public:
  static Result<TempFile> write(const std::string& dir, const std::vector<std::uint8_t>& bytes) {
    std::string path = dir + "/upload-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return Failure{std::string("cannot keep the upload: ") + std::strerror(errno)};
    TempFile t(path);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return Failure{std::string("cannot keep the upload: ") + std::strerror(errno)};
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return t;
  }
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Runs a change under the writer lock with the library's own writer, then
// publishes the library as changed.
template <class Change>
void write_library(Service& s, httplib::Response& res, Change&& change) {
  std::lock_guard<std::mutex> lock(s.write_mu);
  auto db = tool::LibraryDb::open(s.opt.library, tool::Access::Write);
  if (!db) return send_error(res, 500, db.error().text);
  auto writer = tool::IndexedWriter::open(db.value());
  if (!writer) return send_error(res, 500, writer.error().text);
  change(db.value(), writer.value());
  if (auto flushed = writer.value().flush(); !flushed) return send_error(res, 500, flushed.error().text);
  auto fresh = read_snapshot(s.opt.library);
  if (!fresh) return send_error(res, 500, fresh.error().text);
  s.publish(fresh.value());
}

void handle_add(Service& s, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  if (!authorised(s, req, res)) return;
  std::optional<TempFile> temp;
  std::optional<tool::HeldFile> held;
  Item item;
  std::string name;
  if (req.has_param("path")) {
    if (declared_length(req) != 0) return send_error(res, 400, "give either a path or an upload, not both");
    auto path = allowed_path(s, req.get_param_value("path"));
    if (!path) return send_error(res, 403, path.error().text);
    if (fs::is_directory(path.value()))
      return send_error(res, 400, path.value() + ": not an audio file to add (a folder)");
    // Read as it was checked: a link put on its way since cannot lead out
    // of the allowed folders. Its size and time are recorded, as `library
    // add PATH` records them.
    auto opened = tool::HeldFile::open(path.value());
    if (!opened) return send_error(res, 400, opened.error().text);
    held.emplace(std::move(opened).value());
    item.file.path = held->path();
    item.file.size = held->size();
    item.file.mtime_ns = held->mtime_ns();
    item.abs = stored_path(path.value());
    name = fs::path(path.value()).filename().string();  // not the held file's own
  } else {
    auto up = read_upload(s, req, reader);
    if (!up) return send_error(res, up.error().status, up.error().text);
    name = req.has_param("name") ? req.get_param_value("name") : up.value().filename;
    if (name.empty()) return send_error(res, 400, "an upload needs a name (?name=NAME or the multipart file name)");
    auto t = TempFile::write(s.temp_dir, up.value().bytes);
    if (!t) return send_error(res, 500, t.error().text);
    temp.emplace(std::move(t).value());
    item.file.path = temp->path();
    // An upload is stored under a path of its own name: a later upload of
    // that name with other content replaces it, as a changed file does.
    item.abs = "upload:" + name;
  }
  item.file.named = true;
  write_library(s, res, [&](tool::LibraryDb& db, tool::IndexedWriter& writer) {
    auto listed = db.list();
    if (!listed) return send_error(res, 500, listed.error().text);
    std::map<std::string, tool::Reference> by_hash;
    for (tool::Reference& r : listed.value()) by_hash.emplace(r.hash, std::move(r));
    Outcome out = process(item, by_hash);
    if (out.kind == Outcome::AlreadyStored) {
      const tool::Reference& have = by_hash.at(out.meta.hash);
      return send_json(res, 200, json{{"added", nullptr}, {"already", reference_json(have)}});
    }
    if (out.kind != Outcome::Fingerprinted) return send_error(res, 400, out.reason);
    if (!name.empty()) out.meta.name = name;
    Recordings recordings(db);
    auto filed = file_reference(recordings, writer, out, true);
    if (!filed) return send_error(res, 500, filed.error().text);
    if (filed.value().stored.already) {
      auto again = db.load_one(filed.value().stored.id);
      json have = again && again.value() ? reference_json(again.value()->first) : json{{"id", filed.value().stored.id}};
      return send_json(res, 200, json{{"added", nullptr}, {"already", have}});
    }
    json replaced = json::array();
    for (const tool::Reference& old : filed.value().stored.replaced) replaced.push_back(reference_json(old));
    auto stored = db.load_one(filed.value().stored.id);
    json added = stored && stored.value() ? reference_json(stored.value()->first) : reference_json(filed.value().ref);
    send_json(res, 201, json{{"added", added}, {"replaced", replaced}});
  });
}

void handle_remove(Service& s, const httplib::Request& req, httplib::Response& res) {
  if (!authorised(s, req, res)) return;
  const std::string key = req.matches[1];
  if (key.size() > 18) return send_error(res, 404, "no reference with id " + key);
  const std::int64_t id = std::stoll(key);
  write_library(s, res, [&](tool::LibraryDb&, tool::IndexedWriter& writer) {
    auto gone = writer.remove_ids({id});
    if (!gone) return send_error(res, 500, gone.error().text);
    if (gone.value().empty()) return send_error(res, 404, "no reference with id " + key);
    json removed = json::array();
    for (const tool::Reference& r : gone.value()) removed.push_back(reference_json(r));
    send_json(res, 200, json{{"removed", removed}});
  });
}

// HOST:PORT, HOST being a name or an address ([...] for IPv6).
Result<std::pair<std::string, int>> parse_listen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return Failure{"not HOST:PORT: " + text};
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || std::stoi(port) > 65535)
    return Failure{"not a port number: " + port};
  return std::make_pair(host, std::stoi(port));
}

int run(const ServeOptions& opt) {
  tool::keep_freed_memory();
  auto service = std::make_unique<Service>();
  Service& s = *service;
  s.opt = opt;
  auto token = WriteToken::configure(opt.token_file);
  if (!token) {
    std::fprintf(stderr, "vesk serve: %s\n", token.error().text.c_str());
    return kExitUsage;
  }
  s.token = token.value();
  for (const std::string& root : opt.allow_paths) {
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    if (ec || !fs::is_directory(real, ec)) {
      std::fprintf(stderr, "vesk serve: --allow-path %s: not a folder\n", text_name(root).c_str());
      return kExitUsage;
    }
    s.roots.push_back(std::move(real));
  }
  auto listen = parse_listen(opt.listen);
  if (!listen) {
    std::fprintf(stderr, "vesk serve: --listen: %s\n", listen.error().text.c_str());
    return kExitUsage;
  }
  // A writable service may start a library of its own.
  if (s.token.configured() && !fs::exists(opt.library)) {
    auto made = tool::LibraryDb::open(opt.library, tool::Access::Create);
    if (!made) {
      std::fprintf(stderr, "vesk: %s\n", text_name(made.error().text).c_str());
      return kExitDatabase;
    }
  }
  auto first = read_snapshot(opt.library);
  if (!first) {
    std::fprintf(stderr, "vesk serve: %s\n", text_name(first.error().text).c_str());
    return kExitDatabase;
  }
  s.publish(first.value());
  s.checked = std::chrono::steady_clock::now();
  std::string temp = (fs::temp_directory_path() / "vesk-serve-XXXXXX").string();
  if (::mkdtemp(temp.data()) == nullptr) {
    std::fprintf(stderr, "vesk serve: cannot make a folder for uploads: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  s.temp_dir = temp;

  // SIGTERM and SIGINT are taken by one thread, which stops the server; the
  // requests in flight finish first.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  server.new_task_queue = [&] { return new BoundedQueue(opt.max_clients); };
  server.set_payload_max_length(opt.max_upload);
  server.set_read_timeout(static_cast<time_t>(opt.timeout), 0);
  server.set_write_timeout(static_cast<time_t>(opt.timeout), 0);
  server.set_keep_alive_timeout(5);
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!BoundedQueue::refusing()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    res.set_header("Retry-After", "1");
    send_error(res, 503, "busy: every connection the service takes (--max-clients) is in use");
    return httplib::Server::HandlerResponse::Handled;
  });
  // A refusal may leave the body unread, and the connection cannot carry
  // another request after it: the client is told so.
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status >= 400 && declared_length(req) != 0) res.set_header("Connection", "close");
  });
  // httplib's own refusals (too big, malformed, no such path) in JSON.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const std::string text = res.status == 413   ? "the upload is larger than the service takes (--max-upload)"
                             : res.status == 404 ? "no such resource"
                             : res.status == 408 ? "the request took too long (--timeout)"
                             : res.status == 400 ? "malformed request"
                                                 : "request refused (HTTP " + std::to_string(res.status) + ")";
    send_error(res, res.status, text);
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
    std::string what = "internal error";
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      what = "out of memory";
    } catch (const std::exception& x) {
      what = std::string("internal error: ") + x.what();
    }
    send_error(res, 500, what);
  });

  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200,
              json{{"status", "ok"}, {"references", s.current()->set.meta.size()}, {"writable", s.token.configured()}});
  });
  server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) { handle_stats(s, res); });
  server.Get("/references", [&](const httplib::Request& req, httplib::Response& res) { handle_list(s, req, res); });
  server.Post("/references", [&](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) { handle_add(s, req, res, reader); });
  server.Delete(R"(/references/(\d+))",
                [&](const httplib::Request& req, httplib::Response& res) { handle_remove(s, req, res); });
  server.Post("/identify", [&](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { handle_identify(s, req, res, reader); });

  const auto& [host, port] = listen.value();
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound < 0) {
    std::fprintf(stderr, "vesk serve: cannot listen on %s\n", opt.listen.c_str());
    fs::remove_all(s.temp_dir);
    return kExitFailure;
  }
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  std::printf("vesk serve: listening on http://%s:%d (%zu references, %s)\n",
              host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(), bound,
              s.current()->set.meta.size(), s.token.configured() ? "writable with the token" : "read-only");
  std::fflush(stdout);
  server.listen_after_bind();
  // listen_after_bind returns once stopped, the queue drained. A stop that
  // did not come from a signal (a failed accept) still ends the stopper.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  fs::remove_all(s.temp_dir);
  std::fprintf(stderr, "vesk serve: stopped\n");
  return kExitOk;
}

}  // namespace

void register_serve(CLI::App& app, int& exit_code) {
  auto o = std::make_shared<ServeOptions>();
  auto* cmd = app.add_subcommand("serve", kServeSummary);
  cmd->footer(
      "Paths: POST /identify, GET /references, POST /references, DELETE /references/ID, GET /health,\n"
      "GET /stats (docs/openapi.yaml describes them). Writes need a token, from the file --token-file\n"
      "or the variable VESK_SERVE_TOKEN, given as \"Authorization: Bearer TOKEN\"; without one the\n"
      "service is read-only. SIGTERM or SIGINT lets the requests in flight finish, then exits 0.");
  cmd->add_option("--library,-l", o->library, "The reference library (made when missing and writable)")->required();
  cmd->add_option("--listen", o->listen,
                  "HOST:PORT to listen on; port 0 takes a free one (the line on stdout names it)")
      ->capture_default_str();
  cmd->add_option("--allow-path", o->allow_paths,
                  "A folder whose files POST /references?path= may add (repeatable; none by default)");
  cmd->add_option("--token-file", o->token_file, "A file holding the write token (else $VESK_SERVE_TOKEN)")
      ->check(CLI::ExistingFile);
  cmd->add_option("--max-upload", o->max_upload, "Largest request body taken (e.g. 512K, 64M)")
      ->transform(CLI::AsSizeValue(false))
      ->default_str("64M");
  cmd->add_option("--timeout", o->timeout,
                  "Seconds an upload may take, and a client may stall, before the request is refused (408)")
      ->check(CLI::Range(1u, 3600u))
      ->capture_default_str();
  cmd->add_option("--max-clients", o->max_clients, "Connections served at once; more are answered 503")
      ->check(CLI::Range(1u, 4096u))
      ->capture_default_str();
  cmd->callback([o, &exit_code] { exit_code = run(*o); });
}

}  // namespace vesk::cli
