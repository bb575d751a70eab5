// SPDX-License-Identifier: MIT
// `vesk library add|list|remove|stats|dups`: the reference library on disk.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_file.hpp"
#include "cli_util.hpp"
#include "commands.hpp"
#include "exit_codes.hpp"
#include "folder_walk.hpp"
#include "library_add.hpp"
#include "library_db.hpp"
#include "library_json.hpp"
#include "same_recording.hpp"
#include "sharded_index.hpp"
#include "tags.hpp"
#include "two_stage.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vesk::tool::Access;
using vesk::tool::LibraryDb;
using vesk::tool::Reference;

using vesk::cli::format_time;
using vesk::cli::json_name;
using vesk::cli::kExitBadInput;
using vesk::cli::kExitDatabase;
using vesk::cli::kExitNoMatch;
using vesk::cli::kExitOk;
using vesk::cli::kExitUsage;
using vesk::cli::reference_json;
using vesk::cli::text_name;
using vesk::tool::Item;
using vesk::tool::Outcome;
using vesk::tool::process;
using vesk::tool::Recordings;
using vesk::tool::stored_path;

// "1:02:03" or "3:25" for whole seconds.
std::string clock_text(long long s) {
  char buf[48];
  // 3723 s takes this branch: 3723 / 3600 = 1, 3723 / 60 = 62 and 62 % 60 = 2, and 3 s are left,
  // so "1:02:03". Below an hour the minutes are not padded: 59 s is "0:59".
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

void print_json(const json& j) { std::cout << vesk::cli::json_text(j) << '\n'; }

// Prints the report of a change already committed: a failure to print it is
// said on stderr and does not make the run a failure.
template <class Print>
void report_committed(const char* command, Print&& print) {
  try {
    print();
  } catch (const std::exception& e) {
    // Flushing first puts whatever part of the report was written ahead of the message on stderr.
    std::cout << std::flush;
    std::cerr << "vesk library " << command
              << ": the library was changed, but the report could not be printed: " << e.what() << '\n';
  }
}

// Prints the error itself, so callers only choose the exit code. The returned value owns the open
// library and must outlive any writer made from it.
std::optional<LibraryDb> open_library(const std::string& path, Access access) {
  vesk::Result<LibraryDb> db = LibraryDb::open(path, access);
  if (!db) {
    std::cerr << "vesk: " << text_name(db.error().text) << '\n';
    return std::nullopt;
  }
  return std::move(db).value();
}

// The candidate index beside `db`, brought in step with it, for a command
// that changes the library.
std::optional<vesk::tool::IndexedWriter> open_writer(LibraryDb& db) {
  // An index of an older version or rule is rebuilt first, which takes a
  // while for a large library: say so.
  const std::string dir = vesk::tool::CandidateIndex::path_for(db.path());
  // This first open only looks, to see whether a rebuild is due. A failure here is passed over,
  // because IndexedWriter::open below does the real work and reports its own error.
  if (auto old = vesk::tool::CandidateIndex::open(dir, false)) {
    auto mark = db.change_mark();
    // When the change mark cannot be read, its error is carried into why and the notice is simply
    // left out.
    auto why = mark ? old.value().stale_reason(mark.value()) : vesk::Result<std::string>(mark.error());
    if (why && vesk::tool::rebuilt_when_stale(why.value()))
      std::cerr << "vesk: " << text_name(dir) << ": " << why.value() << "; rebuilding it from the stored signatures\n";
  }
  vesk::Result<vesk::tool::IndexedWriter> w = vesk::tool::IndexedWriter::open(db);
  if (!w) {
    std::cerr << "vesk: " << text_name(w.error().text) << '\n';
    return std::nullopt;
  }
  return std::move(w).value();
}

// The library a subcommand works on: -l DB, else the first of two or more
// arguments (`add DB PATH...`), else the default library. Takes the library
// off `args`; empty (after saying why) when there is none.
std::string which_library(const std::string& named, std::vector<std::string>& args) {
  if (!named.empty()) return named;
  // One argument alone is taken as something to work on and not as a library: `add song.wav` goes
  // to the default library, while `add my.db song.wav` names my.db and leaves song.wav in args.
  if (args.size() >= 2) {
    std::string db = args.front();
    args.erase(args.begin());
    return db;
  }
  const std::string fallback = vesk::tool::default_library_path();
  if (fallback.empty()) std::cerr << "vesk: no library named, and no default (set VESK_LIBRARY or HOME)\n";
  return fallback;
}

// The library of a subcommand that takes nothing else: -l DB, DB, or the
// default library.
std::string only_library(const std::string& named, std::vector<std::string> args) {
  // A single argument can only be the library here, where which_library would leave it in args and
  // choose the default.
  if (named.empty() && args.size() == 1) return args.front();
  return which_library(named, args);
}

// ---- add ---------------------------------------------------------------------

struct AddOptions {
  std::string library;
  std::vector<std::string> args;
  // 0 means one worker per core.
  unsigned jobs = 0;
  bool json = false;
  bool verbose = false;
  bool groups = true;
};

// The progress line, on a terminal only: files done of total, hours of
// audio, speed against real time and the time left by bytes still to read.
class Progress {
 public:
  // Whether stderr is a terminal is asked once; draw() does nothing when it is not, so logs and
  // pipes get no control characters.
  Progress(std::size_t files, std::uintmax_t bytes) : files_(files), bytes_(bytes), on_(::isatty(STDERR_FILENO) != 0) {}

  // Called once for each finished item, whatever became of it, so the file count reaches the
  // total. Seconds are 0 for an item that added no audio.
  void done(std::uintmax_t bytes, double seconds) {
    ++files_done_;
    bytes_done_ += bytes;
    audio_seconds_ += seconds;
  }

  void draw() {
    if (!on_) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = std::to_string(files_done_) + "/" + std::to_string(files_) + " files";
    char buf[160];
    std::snprintf(buf, sizeof buf, ", %.2f h of audio", audio_seconds_ / 3600.0);
    line += buf;
    // The first half second is left out, since a rate taken over so short a time would jump about
    // and a zero time would divide by zero.
    if (elapsed > 0.5 && audio_seconds_ > 0.0) {
      std::snprintf(buf, sizeof buf, ", %.0fx real time", audio_seconds_ / elapsed);
      line += buf;
    }
    // bytes_ > bytes_done_ also protects the unsigned subtraction below from wrapping.
    if (bytes_done_ > 0 && bytes_ > bytes_done_ && elapsed > 0.5) {
      // Assumes that the remaining bytes go as fast as those done: 100 of 400 MB in 10 s gives 10
      // * 300 / 100 = 30 s, shown as "about 0:30 left".
      const double left = elapsed * static_cast<double>(bytes_ - bytes_done_) / static_cast<double>(bytes_done_);
      line += ", about " + clock_text(static_cast<long long>(left + 0.5)) + " left";
    }
    // Returns to the start of the line and erases to its end, so a shorter line leaves nothing of
    // the longer one before it.
    std::cerr << "\r\033[K" << line << std::flush;
    drawn_ = true;
  }

  // Clears the line so that another message can be written.
  void clear() {
    if (drawn_) std::cerr << "\r\033[K" << std::flush;
    drawn_ = false;
  }

 private:
  std::size_t files_;
  std::uintmax_t bytes_;
  bool on_;
  bool drawn_ = false;
  std::size_t files_done_ = 0;
  std::uintmax_t bytes_done_ = 0;
  double audio_seconds_ = 0.0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A folder for the default library, made on first use.
bool make_parent(const std::string& db) {
  const fs::path parent = fs::path(db).parent_path();
  // A bare file name has no parent part and lies in the current folder, so there is nothing to
  // make.
  if (parent.empty()) return true;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) std::cerr << "vesk: " << text_name(parent.string()) << ": cannot make the folder: " << ec.message() << '\n';
  return !ec;
}

// For a command that writes: a file grown past `ulimit -f` is then a
// failed write with a message, not a kill.
void survive_file_size_limit() { ::signal(SIGXFSZ, SIG_IGN); }

// Worker threads fingerprint files while this thread alone writes to the database, in list order,
// and prints. They meet in slots, under mu: a worker claims the next index and fills its slot, the
// writer empties slots from the front and so lets the workers move on. A file that fails is
// recorded and the run continues; a database error stops it, but the workers are still joined, the
// index flushed and the report printed.
int run_add(AddOptions opt) {
  survive_file_size_limit();
  // Must be worked out before which_library, which takes the library's name off opt.args and so
  // changes the count.
  const bool defaulted = opt.library.empty() && opt.args.size() < 2;
  const std::string db_path = which_library(opt.library, opt.args);
  if (db_path.empty()) return kExitUsage;
  if (defaulted && !make_parent(db_path)) return kExitDatabase;
  std::optional<LibraryDb> db = open_library(db_path, Access::Create);
  if (!db) return kExitDatabase;
  if (db->created()) std::cerr << "vesk: created a new library " << text_name(db_path) << '\n';
  std::optional<vesk::tool::IndexedWriter> writer = open_writer(*db);
  if (!writer) return kExitDatabase;
  vesk::Result<std::vector<Reference>> listed = db->list();
  if (!listed) {
    std::cerr << "vesk: " << text_name(listed.error().text) << '\n';
    return kExitDatabase;
  }
  std::map<std::string, Reference> by_hash;
  std::map<std::string, Reference> by_path;
  for (Reference& r : listed.value()) {
    // The copy for by_path comes first, because the next line moves r away. After this loop
    // neither map changes, so the workers can read both without a lock.
    by_path.emplace(r.path, r);
    by_hash.emplace(r.hash, std::move(r));
  }

  const vesk::tool::Walk walk = vesk::tool::walk_paths(opt.args);
  for (const vesk::tool::WalkSkip& s : walk.skipped)
    std::cerr << "vesk: " << text_name(s.path) << ": " << text_name(s.reason) << '\n';
  std::vector<Item> items;
  std::uintmax_t total_bytes = 0;
  for (const vesk::tool::WalkedFile& f : walk.files) {
    // The list holds each file with its stored form of path, which is the key for by_path and for
    // telling a touched file from a copy.
    items.push_back({f, stored_path(f.path)});
    // A size that is not positive adds nothing; a negative one turned into an unsigned number
    // would make the total enormous.
    if (f.size > 0) total_bytes += static_cast<std::uintmax_t>(f.size);
  }

  // Workers fingerprint ahead of the writer, which stores in list order so
  // that ids follow the order of the files; the window bounds the memory
  // held by finished but unstored files.
  const unsigned threads =
      std::max(1u, std::min<unsigned>(opt.jobs != 0 ? opt.jobs : std::thread::hardware_concurrency(),
                                      static_cast<unsigned>(std::max<std::size_t>(items.size(), 1))));
  // With 8 cores and 3 files there are 3 threads and a window of 6. hardware_concurrency may
  // return 0 when it cannot tell, and the outer max then still gives one thread.
  const std::size_t window = 2 * static_cast<std::size_t>(threads);
  // Sized once and never resized, so workers and writer can use it by index; mu guards its
  // elements as well as next, written and stop.
  std::vector<std::optional<Outcome>> slots(items.size());
  std::mutex mu;
  std::condition_variable ready;  // a slot was filled
  std::condition_variable room;   // the writer moved on
  std::size_t next = 0;
  std::size_t written = 0;
  bool stop = false;

  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock<std::mutex> lock(mu);
        // Indexes are claimed only up to written + window: with a window of 6 and nothing stored,
        // 0 to 5 are taken and 6 waits until item 0 is stored. The slot the writer waits for
        // always lies within the window, so neither side can block the other for good.
        room.wait(lock, [&] { return stop || next >= items.size() || next < written + window; });
        if (stop || next >= items.size()) return;
        // Claimed under the lock, so that each item goes to exactly one worker.
        i = next++;
      }
      Outcome out;
      // Same path, size and time as stored: unchanged, and not read.
      auto have = by_path.find(items[i].abs);
      // A negative size never counts as equal, so such an input is always processed.
      if (have != by_path.end() && items[i].file.size >= 0 && have->second.file_size == items[i].file.size &&
          have->second.mtime_ns == items[i].file.mtime_ns) {
        out.kind = Outcome::Unchanged;
      } else {
        // An exception that left a thread's function would end the whole program, so it becomes a
        // failure of this one file.
        try {
          out = process(items[i], by_hash);
        } catch (const std::exception& e) {  // std::bad_alloc on a huge file
          out.kind = Outcome::Failed;
          out.reason = std::string("cannot fingerprint: ") + e.what();
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        // The outcome is moved in under the lock; the slow work above ran without it.
        slots[i] = std::move(out);
      }
      ready.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);

  Progress progress(items.size(), total_bytes);
  Recordings recordings(*db);
  json added = json::array();
  json replaced = json::array();
  json skipped = json::array();
  json failed_json = json::array();
  json passed_over = json::array();
  std::vector<std::string> skipped_lines;
  std::size_t unchanged = 0;
  std::size_t ignored = 0;
  int status = kExitOk;
  std::vector<std::pair<std::string, std::string>> failures;  // path, reason, for the text summary
  const auto path_json = [](const std::string& path, const std::string& reason) {
    json f;
    json_name(f, "path", path);
    json_name(f, "reason", reason);
    return f;
  };
  for (const vesk::tool::WalkSkip& s : walk.skipped) passed_over.push_back(path_json(s.path, s.reason));
  // Touched by this thread alone. by_hash shows the library as it was at the start, so of two
  // equal new files both come back as fingerprinted, and the second is caught here.
  std::map<std::string, Reference> added_now;  // same content twice in one run
  // Setting status ends the item loop. The break after each call also skips the rest of that item,
  // so it counts neither as done nor as failed.
  auto database_error = [&](const std::string& text) {
    progress.clear();
    std::cerr << "vesk: " << text_name(text) << '\n';
    status = kExitDatabase;
  };

  for (std::size_t i = 0; i < items.size() && status != kExitDatabase; ++i) {
    Outcome out;
    {
      std::unique_lock<std::mutex> lock(mu);
      while (!slots[i]) {
        // Wakes up four times a second even when no file is finished, so that the clock on the
        // progress line moves during a long file.
        if (!ready.wait_for(lock, std::chrono::milliseconds(250), [&] { return slots[i].has_value(); })) {
          // Drawing happens without the lock, so a slow terminal does not hold up the workers. The
          // loop tests the slot again once the lock is back.
          lock.unlock();
          progress.draw();
          lock.lock();
        }
      }
      out = std::move(*slots[i]);
      // Frees the signature at once and, with written moved on, opens the window by one more item.
      slots[i].reset();
      written = i + 1;
    }
    room.notify_all();
    const Item& item = items[i];

    std::int64_t already_id = 0;  // AlreadyStored: the entry holding that content
    if (out.kind == Outcome::Fingerprinted) {
      auto same = added_now.find(out.meta.hash);
      if (same != added_now.end()) {
        // The kind is changed so that the common AlreadyStored branch below handles copies found
        // by the worker, found here, or found by the database.
        out.kind = Outcome::AlreadyStored;
        already_id = same->second.id;
      } else {
        vesk::Result<vesk::tool::Filed> filed = vesk::tool::file_reference(recordings, *writer, out, opt.groups);
        if (!filed) {
          database_error(filed.error().text);
          break;
        }
        const LibraryDb::Stored& stored = filed.value().stored;
        // The database has the last word, because by_hash may be out of date by the time this file
        // is stored.
        if (stored.already) {  // another add stored it meanwhile
          out.kind = Outcome::AlreadyStored;
          already_id = stored.id;
        } else {
          const Reference& r = filed.value().ref;
          added_now.emplace(r.hash, r);
          // A replaced entry is listed with the id that took its place. The new entry also goes
          // into added, so the two counts overlap.
          for (const Reference& old : stored.replaced) {
            json j = reference_json(old);
            j["by"] = r.id;
            replaced.push_back(std::move(j));
          }
          if (!opt.json) {
            // Standard output and stderr may share a terminal, so the progress line is wiped
            // before a normal line is printed.
            progress.clear();
            std::cout << (stored.replaced.empty() ? "added " : "replaced ") << r.id << ": " << text_name(item.file.path)
                      << " (" << r.format << ", " << r.source_rate << " Hz, " << format_time(r.seconds);
            // A group other than its own id means that the new reference joined one already
            // stored.
            if (r.group != r.id) std::cout << ", the same recording as " << r.group;
            std::cout << ")\n" << std::flush;
          }
          json j = reference_json(r);
          j.erase("added_at");
          added.push_back(std::move(j));
        }
      }
    }
    if (out.kind == Outcome::Unchanged) {
      ++unchanged;
    } else if (out.kind == Outcome::AlreadyStored) {
      // Looks for the full entry to show its name: first as stored at the start, then as added in
      // this run. An entry stored by another process is in neither, and then only its id is known.
      auto s = by_hash.find(out.meta.hash);
      Reference have;
      if (s != by_hash.end()) {
        have = s->second;
      } else if (auto a = added_now.find(out.meta.hash); a != added_now.end()) {
        have = a->second;
      } else {
        have.id = already_id;
      }
      // Same content under the same path means that only the size or time on record was out of
      // date. Same content under another path is a copy and is listed as skipped.
      if (have.path == item.abs && item.file.size >= 0) {
        // The same file with a new time: recorded, so the next add need
        // not read it.
        vesk::Result<bool> t = db->touch(have.id, item.file.size, item.file.mtime_ns);
        if (!t) {
          database_error(t.error().text);
          break;
        }
        ++unchanged;
      } else {
        json entry;
        json_name(entry, "path", item.file.path);
        entry.update({{"reason", "already in the library"}, {"id", have.id}});
        json_name(entry, "name", have.name);
        skipped.push_back(std::move(entry));
        skipped_lines.push_back(text_name(item.file.path) + " (as " + std::to_string(have.id) + ": " +
                                text_name(have.name) + ")");
      }
    } else if (out.kind == Outcome::NotAudio) {
      // Only counted: a walked folder may hold many files that are not audio, and naming each
      // would bury the real failures.
      ++ignored;
    } else if (out.kind == Outcome::Failed) {
      progress.clear();
      std::cerr << "vesk: " << text_name(item.file.path) << ": " << text_name(out.reason) << '\n';
      failures.emplace_back(item.file.path, out.reason);
      failed_json.push_back(path_json(item.file.path, out.reason));
    }
    // Bytes are counted for every kind of outcome, as the estimate of the time left is based on
    // them, but audio time only for files stored in this run.
    progress.done(item.file.size > 0 ? static_cast<std::uintmax_t>(item.file.size) : 0,
                  out.kind == Outcome::Fingerprinted ? out.meta.seconds : 0.0);
    progress.draw();
  }
  {
    // Set under the lock. Otherwise a worker could test stop, find it false, and go to sleep just
    // after the notification below, and join would wait forever.
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  room.notify_all();
  // After an early stop this still waits for the files that workers have begun. slots, the maps
  // and the lock live in this function, so no thread may outlast it.
  for (std::thread& t : pool) t.join();
  progress.clear();
  // The references are in the database by now; a failure here concerns the candidate index only.
  // It still sets kExitDatabase, and the report that follows is printed all the same.
  if (vesk::Result<bool> flushed = writer->flush(); !flushed) {
    std::cerr << "vesk: " << text_name(flushed.error().text)
              << " (the next change or `vesk library reindex` catches up)\n";
    status = kExitDatabase;
  }

  // A database error takes precedence over files that could not be read.
  if (status == kExitOk && !failed_json.empty()) status = kExitBadInput;
  report_committed("add", [&] {
    if (opt.json) {
      json doc;
      json_name(doc, "database", db_path);
      doc.update({{"created", db->created()},
                  {"added", added},
                  {"replaced", replaced},
                  {"unchanged", unchanged},
                  {"skipped", skipped},
                  {"failed", failed_json},
                  {"ignored_not_audio", ignored},
                  {"passed_over", passed_over},
                  {"complete", status != kExitDatabase}});
      print_json(doc);
      return;
    }
    std::cout << "added " << added.size();
    if (!replaced.empty()) std::cout << " (" << replaced.size() << " replacing a changed file)";
    std::cout << ", unchanged " << unchanged << ", skipped " << skipped.size() << " already in the library, failed "
              << failed_json.size();
    if (ignored != 0) std::cout << ", ignored " << ignored << " files that are not audio";
    if (!passed_over.empty()) std::cout << ", passed over " << passed_over.size() << " in folders";
    std::cout << '\n';
    if (opt.verbose) {
      for (const std::string& s : skipped_lines) std::cout << "skipped: " << s << '\n';
    }
    for (const auto& [path, reason] : failures)
      std::cout << "failed: " << text_name(path) << ": " << text_name(reason) << '\n';
    if (status == kExitDatabase) std::cout << "stopped: the library holds every file added before the error\n";
  });
  return status;
}

// ---- list, remove, stats, dups ---------------------------------------------------

// Every stored reference of an existing library, read without writing, or
// nullopt once the error is printed.
std::optional<std::vector<Reference>> listed_references(const std::string& path) {
  // The library is opened for this call alone and closed on return; the list is handed over by
  // value and does not depend on it.
  std::optional<LibraryDb> db = open_library(path, Access::ReadOnly);
  if (!db) return std::nullopt;
  vesk::Result<std::vector<Reference>> refs = db->list();
  if (!refs) {
    std::cerr << "vesk: " << text_name(refs.error().text) << '\n';
    return std::nullopt;
  }
  return std::move(refs).value();
}

// "Artist - Title (Album)", as much of it as the tags give.
std::string tag_text(const Reference& r) {
  // Separators appear only between parts that exist: all three give "A - T (B)", a title alone
  // "T", an album alone "(B)".
  std::string t = r.artist;
  if (!r.title.empty()) t += (t.empty() ? "" : " - ") + r.title;
  if (!r.album.empty()) t += (t.empty() ? "(" : " (") + r.album + ")";
  return t;
}

int run_list(std::string named, std::vector<std::string> args, const std::string& search, bool as_json) {
  const std::string path = only_library(named, args);
  if (path.empty()) return kExitUsage;
  std::optional<std::vector<Reference>> all = listed_references(path);
  if (!all) return kExitDatabase;
  std::vector<Reference> refs;
  // The needle is folded once here, and reference_matches expects it in that form. An empty search
  // keeps every reference.
  const std::string needle = vesk::cli::folded(search);
  for (Reference& r : all.value()) {
    if (needle.empty() || vesk::cli::reference_matches(r, needle)) refs.push_back(std::move(r));
  }
  if (as_json) {
    json out = json::array();
    for (const Reference& r : refs) out.push_back(reference_json(r));
    print_json(out);
    return kExitOk;
  }
  // Made from the filtered list, so shown[i] belongs to refs[i].
  const std::vector<std::string> shown = vesk::cli::shown_names(refs);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const Reference& r = refs[i];
    char buf[64];
    std::snprintf(buf, sizeof buf, "%6lld  %10s  ", static_cast<long long>(r.id), format_time(r.seconds).c_str());
    std::cout << buf << r.format << ", " << r.source_rate << " Hz, " << r.channels << " ch  " << text_name(shown[i]);
    const std::string tags = tag_text(r);
    if (!tags.empty()) std::cout << "  " << text_name(tags);
    if (r.group != r.id) std::cout << "  [same recording as " << r.group << "]";
    std::cout << '\n';
  }
  // An empty library is not a failure; kExitNoMatch needs a search text that found nothing.
  return !needle.empty() && refs.empty() ? kExitNoMatch : kExitOk;
}

// Resolves every key against one listing first and removes all the ids found in one call
// afterwards. A key that is unknown or ambiguous raises the exit code but does not keep the others
// from being removed.
int run_remove(std::string named, std::vector<std::string> keys, bool all, bool as_json) {
  survive_file_size_limit();
  const std::string path = which_library(named, keys);
  if (path.empty()) return kExitUsage;
  std::optional<LibraryDb> db = open_library(path, Access::Write);
  if (!db) return kExitDatabase;
  vesk::Result<std::vector<Reference>> stored = db->list();
  if (!stored) {
    std::cerr << "vesk: " << text_name(stored.error().text) << '\n';
    return kExitDatabase;
  }
  // Each key is an id, an exact path (as given or made absolute), or a
  // name that must be unique unless --all.
  int status = kExitOk;
  std::vector<std::int64_t> ids;
  json missing = json::array();
  json ambiguous = json::array();
  for (const std::string& key : keys) {
    // These point into stored, which must stay unchanged until the loop is over.
    std::vector<const Reference*> hit;
    // Eighteen digits are at most 999999999999999999, which fits a 64-bit integer, so stoll cannot
    // throw on a long key. A longer run of digits can still be a path or a name.
    const bool digits = !key.empty() && key.size() <= 18 &&
                        std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    for (const Reference& r : stored.value()) {
      if (digits && r.id == std::stoll(key)) hit.push_back(&r);
    }
    // Each later reading is tried only when the ones before found nothing, so the key 12 means
    // entry 12 even if another entry is named "12".
    if (hit.empty()) {
      const std::string abs = stored_path(key);
      for (const Reference& r : stored.value()) {
        if (r.path == key || r.path == abs) hit.push_back(&r);
      }
    }
    if (hit.empty()) {
      for (const Reference& r : stored.value()) {
        if (r.name == key) hit.push_back(&r);
      }
      if (hit.size() > 1 && !all) {
        std::cerr << "vesk: " << text_name(path) << ": \"" << text_name(key) << "\" names " << hit.size()
                  << " entries:";
        json paths = json::array();
        for (const Reference* r : hit) {
          std::cerr << "\n  " << r->id << ": " << text_name(r->path);
          paths.push_back(text_name(r->path));
        }
        std::cerr << "\n  give an id or a path, or --all to remove every one\n";
        ambiguous.push_back({{"key", key}, {"paths", paths}});
        vesk::cli::raise_exit(status, kExitUsage);
        // Nothing is removed for this key; the other keys are still worked through.
        continue;
      }
    }
    if (hit.empty()) {
      std::cerr << "vesk: " << text_name(path) << ": no reference with id, path or name \"" << text_name(key) << "\"\n";
      missing.push_back(key);
      vesk::cli::raise_exit(status, kExitNoMatch);
    }
    for (const Reference* r : hit) {
      // The same entry may be given twice, by id and by path for example, but its id is passed on
      // once.
      if (std::find(ids.begin(), ids.end(), r->id) == ids.end()) ids.push_back(r->id);
    }
  }
  // Opened only after the keys are resolved. Removing through the writer and not through db keeps
  // the candidate index in step with the library.
  std::optional<vesk::tool::IndexedWriter> writer = open_writer(*db);
  if (!writer) return kExitDatabase;
  vesk::Result<std::vector<Reference>> gone = writer->remove_ids(ids);
  if (!gone) {
    std::cerr << "vesk: " << text_name(gone.error().text) << '\n';
    return kExitDatabase;
  }
  // Names as the library showed them: paths where names are shared.
  const std::vector<std::string> shown = vesk::cli::shown_names(stored.value());
  std::map<std::int64_t, std::string> shown_by_id;
  for (std::size_t i = 0; i < shown.size(); ++i) shown_by_id[stored.value()[i].id] = shown[i];
  report_committed("remove", [&] {
    json removed = json::array();
    for (const Reference& r : gone.value()) {
      if (!as_json) std::cout << "removed " << r.id << ": " << text_name(shown_by_id[r.id]) << '\n';
      removed.push_back(reference_json(r));
    }
    if (as_json) print_json({{"removed", removed}, {"not_found", missing}, {"ambiguous", ambiguous}});
  });
  return status;
}

int run_reindex(const std::string& path, bool as_json) {
  survive_file_size_limit();
  std::optional<LibraryDb> db = open_library(path, Access::Write);
  if (!db) return kExitDatabase;
  const std::string dir = vesk::tool::CandidateIndex::path_for(path);
  vesk::Result<vesk::tool::CandidateIndex> index = vesk::tool::CandidateIndex::open(dir, true);
  // Each step runs only if the one before worked, and otherwise passes its error along, so the
  // single test of stats below covers opening, rebuilding and counting.
  vesk::Result<std::size_t> filed =
      index ? vesk::tool::rebuild_index(*db, index.value()) : vesk::Result<std::size_t>(index.error());
  vesk::Result<vesk::tool::CandidateIndexStats> stats =
      filed ? index.value().stats() : vesk::Result<vesk::tool::CandidateIndexStats>(filed.error());
  if (!stats) {
    std::cerr << "vesk: " << text_name(stats.error().text) << '\n';
    return kExitDatabase;
  }
  const vesk::tool::CandidateIndexStats& st = stats.value();
  if (as_json) {
    json doc;
    json_name(doc, "index", dir);
    doc.update({{"references", st.references}, {"postings", st.postings}, {"file_bytes", st.file_bytes}});
    print_json(doc);
  } else {
    std::cout << text_name(dir) << ": " << st.references << " references, " << st.postings << " postings, "
              << st.file_bytes / 1024 << " KiB on disk\n";
  }
  return kExitOk;
}

int run_stats(std::string named, std::vector<std::string> args, bool as_json) {
  const std::string path = only_library(named, args);
  if (path.empty()) return kExitUsage;
  const std::optional<std::vector<Reference>> refs = listed_references(path);
  if (!refs) return kExitDatabase;
  // Works on the list in memory; the path goes along as well, and the library itself is already
  // closed.
  const vesk::cli::LibrarySummary sum = vesk::cli::summarize(path, refs.value());
  if (as_json) {
    print_json(vesk::cli::summary_json(path, sum));
    return kExitOk;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f h", sum.seconds / 3600.0);
  std::cout << text_name(path) << ": " << sum.references << " references (" << sum.recordings << " recordings), " << buf
            << " of audio, " << sum.peaks << " peaks, " << sum.file_bytes / 1024 << " KiB on disk\n";
  for (const auto& [format, count] : sum.formats) std::cout << "  " << count << " " << format << '\n';
  return kExitOk;
}

// The groups of the library: as stored, or found again from the stored
// signatures and recorded (--update).
int run_dups(std::string named, std::vector<std::string> args, bool update, bool as_json) {
  const std::string path = only_library(named, args);
  if (path.empty()) return kExitUsage;
  // Only --update writes, so a plain listing opens the library read-only and leaves the signal
  // handling alone.
  if (update) survive_file_size_limit();
  std::optional<LibraryDb> db = open_library(path, update ? Access::Write : Access::ReadOnly);
  if (!db) return kExitDatabase;
  std::vector<Reference> refs;
  std::size_t changed = 0;
  if (update) {
    // Loads every signature at once, since any later reference may have to be compared with any
    // earlier one.
    vesk::Result<std::vector<std::pair<Reference, vesk::peaks::Signature>>> all = db->load();
    if (!all) {
      std::cerr << "vesk: " << text_name(all.error().text) << '\n';
      return kExitDatabase;
    }
    // Each reference joins the group of the first earlier one it repeats.
    vesk::tool::ShardedIndex index(0);
    std::vector<std::pair<std::int64_t, std::int64_t>> groups;  // id, group
    for (std::size_t i = 0; i < all.value().size(); ++i) {
      auto& [ref, sig] = all.value()[i];
      std::int64_t group = ref.id;
      // Matching runs before this reference is added, so the index holds only earlier ones and it
      // cannot find itself. The first reference has nothing to match.
      if (index.size() != 0) {
        const std::vector<vesk::tool::Row> rows = index.match(sig);
        // Only the three best rows are examined, which limits the costly comparison of whole
        // signatures.
        for (std::size_t k = 0; k < rows.size() && k < 3; ++k) {
          // Row numbers follow the order of the add calls, one per pass of the loop, so they also
          // index all and groups.
          const auto& other = all.value()[rows[k].ref];
          // Both must start at nearly the same place, within 2 windows, and each must pass the
          // test against the other. Asking both ways matters because the answer may depend on the
          // order, for instance when one is an excerpt of the other.
          if (std::llabs(rows[k].offset) <= 2 && vesk::tool::same_recording(sig, other.second) &&
              vesk::tool::same_recording(other.second, sig)) {
            // Takes the other's group and not its id, which keeps groups flat: if 2 repeats 1 and
            // 3 repeats 2, all three end in group 1.
            group = groups[rows[k].ref].second;
            break;
          }
        }
      }
      groups.emplace_back(ref.id, group);
      // Compared before ref.group is overwritten on the next line; the other way round nothing
      // would ever count as changed.
      if (group != ref.group) ++changed;
      ref.group = group;
      index.add(sig);
      refs.push_back(ref);
    }
    // When no group changed, the library is not written at all.
    if (changed != 0) {
      vesk::Result<bool> set = db->set_groups(groups);
      if (!set) {
        std::cerr << "vesk: " << text_name(set.error().text) << '\n';
        return kExitDatabase;
      }
    }
  } else {
    vesk::Result<std::vector<Reference>> listed = db->list();
    if (!listed) {
      std::cerr << "vesk: " << text_name(listed.error().text) << '\n';
      return kExitDatabase;
    }
    refs = std::move(listed).value();
  }
  // The map orders the output by group number. Its pointers go into refs, which must not change
  // from here on.
  std::map<std::int64_t, std::vector<const Reference*>> groups;
  for (const Reference& r : refs) groups[r.group].push_back(&r);
  json out = json::array();
  const std::vector<std::string> shown = vesk::cli::shown_names(refs);
  // Turns an id back into its place in refs, because shown is ordered by place and the groups hold
  // only pointers.
  std::map<std::int64_t, std::size_t> position;
  for (std::size_t i = 0; i < refs.size(); ++i) position[refs[i].id] = i;
  for (const auto& [group, members] : groups) {
    // A group of one is a reference without a duplicate.
    if (members.size() < 2) continue;
    json m = json::array();
    if (!as_json) std::cout << "recording " << group << ":";
    for (const Reference* r : members) {
      m.push_back(reference_json(*r));
      if (!as_json) std::cout << "\n  " << r->id << ": " << text_name(shown[position[r->id]]);
    }
    if (!as_json) std::cout << '\n';
    out.push_back({{"group", group}, {"members", m}});
  }
  if (as_json) {
    json doc;
    json_name(doc, "database", path);
    doc.update({{"groups", out}, {"changed", changed}});
    print_json(doc);
  } else if (update) {
    std::cout << changed << " references changed group\n";
  }
  return kExitOk;
}

}  // namespace

namespace vesk::cli {

void register_library(CLI::App& app, int& exit_code) {
  CLI::App* lib = app.add_subcommand(
      "library",
      "Manage a reference library (one SQLite file). Without -l or a DB argument, the default library: "
      "$VESK_LIBRARY, else $XDG_DATA_HOME/vesk/library.db, else ~/.local/share/vesk/library.db");
  // `vesk library` alone is refused by the parser, so one of the subcommands below always runs.
  lib->require_subcommand(1);

  // Shared with the callback, here and for each subcommand below, because CLI11 writes into the
  // fields after this function has returned.
  auto add_opt = std::make_shared<AddOptions>();
  CLI::App* add = lib->add_subcommand("add", "Fingerprint audio files and folders (walked recursively) into DB");
  add->add_option("-l,--library", add_opt->library, "The library file; created when missing");
  add->add_option("ARGS", add_opt->args,
                  "[DB] PATH...: the library (when two or more are given and no -l), then audio files or folders; "
                  "audio is recognised by content")
      ->required();
  add->add_option("-j,--jobs", add_opt->jobs, "Files fingerprinted at once (default: one per core)");
  add->add_flag("--json", add_opt->json, "Print the outcome as JSON");
  add->add_flag("-v,--verbose", add_opt->verbose, "Name every file skipped as already stored");
  // The leading exclamation mark makes the flag store false, so groups stays true unless the
  // option is given.
  add->add_flag("!--no-groups", add_opt->groups, "Do not look for other files of the same recording");
  add->callback([add_opt, &exit_code] { exit_code = run_add(*add_opt); });

  // Also serves reindex and stats, each with an object of its own, so the options of one
  // subcommand do not leak into another.
  struct ListOptions {
    std::string library, search;
    std::vector<std::string> args;
    bool json = false;
  };
  auto list_opt = std::make_shared<ListOptions>();
  CLI::App* list = lib->add_subcommand("list", "List the references of DB");
  list->add_option("-l,--library", list_opt->library, "The library file");
  // At most one argument is accepted, which is what lets only_library take it for the library.
  list->add_option("DB", list_opt->args, "The library file")->expected(0, 1);
  list->add_option("-s,--search", list_opt->search,
                   "Only references whose name, path, artist, title or album holds TEXT (any case)");
  list->add_flag("--json", list_opt->json, "Print the references as JSON");
  list->callback([list_opt, &exit_code] {
    exit_code = run_list(list_opt->library, list_opt->args, list_opt->search, list_opt->json);
  });

  struct RemoveOptions {
    std::string library;
    std::vector<std::string> args;
    bool all = false, json = false;
  };
  auto rm_opt = std::make_shared<RemoveOptions>();
  CLI::App* rm = lib->add_subcommand("remove", "Remove references from DB by id, path or name");
  rm->add_option("-l,--library", rm_opt->library, "The library file");
  rm->add_option("ARGS", rm_opt->args,
                 "[DB] REF...: the library (when two or more are given and no -l), then reference ids, exact "
                 "paths, or file names (a name held by several entries needs --all)")
      ->required();
  rm->add_flag("--all", rm_opt->all, "Remove every entry of a name that several entries hold");
  rm->add_flag("--json", rm_opt->json, "Print what was removed as JSON");
  rm->callback(
      [rm_opt, &exit_code] { exit_code = run_remove(rm_opt->library, rm_opt->args, rm_opt->all, rm_opt->json); });

  auto ri_opt = std::make_shared<ListOptions>();
  CLI::App* reindex =
      lib->add_subcommand("reindex", "Build DB's candidate index (DB.idx) afresh from the stored signatures");
  reindex->add_option("-l,--library", ri_opt->library, "The library file");
  reindex->add_option("DB", ri_opt->args, "The library file")->expected(0, 1);
  reindex->add_flag("--json", ri_opt->json, "Print the index's size as JSON");
  reindex->callback([ri_opt, &exit_code] {
    // The library is chosen here because run_reindex takes a finished path. only_library has
    // already printed the reason when the path is empty.
    const std::string path = only_library(ri_opt->library, ri_opt->args);
    exit_code = path.empty() ? kExitUsage : run_reindex(path, ri_opt->json);
  });

  auto st_opt = std::make_shared<ListOptions>();
  CLI::App* stats = lib->add_subcommand("stats", "Summarise DB: references, hours of audio, formats");
  stats->add_option("-l,--library", st_opt->library, "The library file");
  stats->add_option("DB", st_opt->args, "The library file")->expected(0, 1);
  stats->add_flag("--json", st_opt->json, "Print the summary as JSON");
  stats->callback([st_opt, &exit_code] { exit_code = run_stats(st_opt->library, st_opt->args, st_opt->json); });

  struct DupsOptions {
    std::string library;
    std::vector<std::string> args;
    bool update = false, json = false;
  };
  auto dups_opt = std::make_shared<DupsOptions>();
  CLI::App* dups =
      lib->add_subcommand("dups", "List the references that hold the same recording (another file, format or rate)");
  dups->add_option("-l,--library", dups_opt->library, "The library file");
  dups->add_option("DB", dups_opt->args, "The library file")->expected(0, 1);
  dups->add_flag("--update", dups_opt->update, "Find the groups again from the stored signatures and record them");
  dups->add_flag("--json", dups_opt->json, "Print the groups as JSON");
  // The callback passes copies of the strings and lists, as run_dups takes them by value, so the
  // parsed options stay as they were.
  dups->callback([dups_opt, &exit_code] {
    exit_code = run_dups(dups_opt->library, dups_opt->args, dups_opt->update, dups_opt->json);
  });
}

}  // namespace vesk::cli
