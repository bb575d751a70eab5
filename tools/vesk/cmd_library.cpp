// SPDX-License-Identifier: MIT
// `vesk library add|list|remove|stats`: the reference library on disk.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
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
#include "file_bytes.hpp"
#include "library_db.hpp"
#include "two_stage.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vesk::tool::LibraryDb;
using vesk::tool::Reference;

using vesk::cli::format_time;
using vesk::cli::json_name;
using vesk::cli::kExitBadInput;
using vesk::cli::kExitDatabase;
using vesk::cli::kExitNoMatch;
using vesk::cli::kExitOk;
using vesk::cli::text_name;

// "1:02:03" or "3:25" for whole seconds: the progress line's time left.
std::string clock_text(long long s) {
  char buf[48];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

json reference_json(const Reference& r) {
  json j{{"id", r.id}};
  json_name(j, "name", r.name);
  json_name(j, "path", r.path);
  j.update({{"seconds", r.seconds},
            {"format", r.format},
            {"source_rate", r.source_rate},
            {"channels", r.channels},
            {"hash", r.hash},
            {"frames", r.frames},
            {"peaks", r.peaks},
            {"added_at", r.added_at}});
  return j;
}

void print_json(const json& j) { std::cout << vesk::cli::json_text(j) << '\n'; }

// Prints the report of a change already committed: a failure to print it is
// said on stderr and does not make the run a failure.
template <class Print>
void report_committed(const char* command, Print&& print) {
  try {
    print();
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "vesk library " << command
              << ": the library was changed, but the report could not be printed: " << e.what() << '\n';
  }
}

// The candidate index beside `db`, brought in step with it, for a command
// that changes the library.
std::optional<vesk::tool::IndexedWriter> open_writer(LibraryDb& db) {
  vesk::Result<vesk::tool::IndexedWriter> w = vesk::tool::IndexedWriter::open(db);
  if (!w) {
    std::cerr << "vesk: " << w.error().text << '\n';
    return std::nullopt;
  }
  return std::move(w).value();
}

std::optional<LibraryDb> open_library(const std::string& path, bool create) {
  vesk::Result<LibraryDb> db = LibraryDb::open(path, create);
  if (!db) {
    std::cerr << "vesk: " << text_name(db.error().text) << '\n';
    return std::nullopt;
  }
  return std::move(db).value();
}

// ---- add ---------------------------------------------------------------------

struct AddOptions {
  std::string db;
  std::vector<std::string> paths;
  unsigned jobs = 0;
  bool json = false;
};

struct Item {
  std::string path;
  bool named;  // given on the command line, not found in a folder
  std::uintmax_t bytes;
};

// What a worker made of one file.
struct Outcome {
  enum Kind { Fingerprinted, AlreadyStored, NotAudio, Failed } kind = Failed;
  std::string reason;  // Failed
  Reference meta;      // Fingerprinted: everything but the database's fields
  vesk::peaks::Signature signature;
};

// The files to add, in a fixed order: each argument in turn, a folder's
// files sorted by path. Folders that cannot be walked are reported.
std::vector<Item> collect(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>>& bad) {
  std::vector<Item> items;
  for (const std::string& arg : args) {
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
      const std::uintmax_t size = fs::file_size(arg, ec);
      items.push_back(Item{arg, true, ec ? 0 : size});
      continue;
    }
    std::vector<Item> found;
    fs::recursive_directory_iterator it(arg, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      const std::uintmax_t size = it->file_size(fec);
      found.push_back(Item{it->path().string(), false, fec ? 0 : size});
    }
    if (ec) bad.emplace_back(arg, "cannot walk the folder: " + ec.message());
    std::sort(found.begin(), found.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
    items.insert(items.end(), found.begin(), found.end());
  }
  return items;
}

// A name that promises audio: a file found in a folder under such a name is
// reported when it is not audio, any other one is passed over quietly.
bool audio_name(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const char* const kAudio[] = {".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".mp2",
                                       ".aif", ".aiff", ".aifc", ".au",  ".snd", ".caf",  ".w64", ".rf64"};
  return std::find(std::begin(kAudio), std::end(kAudio), ext) != std::end(kAudio);
}

Outcome process(const Item& item, const std::map<std::string, Reference>& stored) {
  Outcome out;
  vesk::Result<vesk::tool::FileBytes> bytes = vesk::tool::FileBytes::open(item.path);
  if (!bytes) {
    out.reason = bytes.error().text;
    return out;
  }
  const std::string hash = vesk::tool::content_hash_bytes(bytes.value().data(), bytes.value().size());
  out.meta.hash = hash;
  if (stored.count(hash) != 0) {
    out.kind = Outcome::AlreadyStored;
    return out;
  }
  vesk::Result<vesk::tool::Fingerprint> fp = vesk::tool::fingerprint_bytes(bytes.value().data(), bytes.value().size());
  if (!fp) {
    const bool not_audio = fp.error().text.rfind("not an audio file", 0) == 0;
    out.kind = not_audio && !item.named && !audio_name(item.path) ? Outcome::NotAudio : Outcome::Failed;
    out.reason = fp.error().text;
    return out;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(item.path, ec);
  out.kind = Outcome::Fingerprinted;
  out.meta.name = fs::path(item.path).filename().string();
  out.meta.path = ec ? item.path : abs.lexically_normal().string();
  out.meta.format = fp.value().info.format;
  out.meta.source_rate = fp.value().info.source_rate;
  out.meta.channels = fp.value().info.channels;
  out.meta.seconds = fp.value().info.seconds;
  out.signature = std::move(fp.value().signature);
  return out;
}

// The progress line, on a terminal only: files done of total, hours of
// audio, speed against real time and the time left by bytes still to read.
class Progress {
 public:
  Progress(std::size_t files, std::uintmax_t bytes) : files_(files), bytes_(bytes), on_(::isatty(STDERR_FILENO) != 0) {}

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
    if (elapsed > 0.5 && audio_seconds_ > 0.0) {
      std::snprintf(buf, sizeof buf, ", %.0fx real time", audio_seconds_ / elapsed);
      line += buf;
    }
    if (bytes_done_ > 0 && bytes_ > bytes_done_ && elapsed > 0.5) {
      const double left = elapsed * static_cast<double>(bytes_ - bytes_done_) / static_cast<double>(bytes_done_);
      line += ", about " + clock_text(static_cast<long long>(left + 0.5)) + " left";
    }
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

int run_add(const AddOptions& opt) {
  std::optional<LibraryDb> db = open_library(opt.db, true);
  if (!db) return kExitDatabase;
  std::optional<vesk::tool::IndexedWriter> writer = open_writer(*db);
  if (!writer) return kExitDatabase;
  vesk::Result<std::vector<Reference>> listed = db->list();
  if (!listed) {
    std::cerr << "vesk: " << text_name(listed.error().text) << '\n';
    return kExitDatabase;
  }
  std::map<std::string, Reference> stored;
  for (Reference& r : listed.value()) stored.emplace(r.hash, std::move(r));

  std::vector<std::pair<std::string, std::string>> failed;  // path, reason
  const std::vector<Item> items = collect(opt.paths, failed);
  for (const auto& [path, reason] : failed)
    std::cerr << "vesk: " << text_name(path) << ": " << text_name(reason) << '\n';
  std::uintmax_t total_bytes = 0;
  for (const Item& it : items) total_bytes += it.bytes;

  // Workers fingerprint ahead of the writer, which stores in list order so
  // that ids follow the order of the files; the window bounds the memory
  // held by finished but unstored files.
  const unsigned threads =
      std::max(1u, std::min<unsigned>(opt.jobs != 0 ? opt.jobs : std::thread::hardware_concurrency(),
                                      static_cast<unsigned>(std::max<std::size_t>(items.size(), 1))));
  const std::size_t window = 2 * static_cast<std::size_t>(threads);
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
        room.wait(lock, [&] { return stop || next >= items.size() || next < written + window; });
        if (stop || next >= items.size()) return;
        i = next++;
      }
      Outcome out;
      try {
        out = process(items[i], stored);
      } catch (const std::exception& e) {  // std::bad_alloc on a huge file
        out.kind = Outcome::Failed;
        out.reason = std::string("cannot fingerprint: ") + e.what();
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        slots[i] = std::move(out);
      }
      ready.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);

  Progress progress(items.size(), total_bytes);
  json added = json::array();
  json skipped = json::array();
  json failed_json = json::array();
  std::vector<std::string> skipped_names;
  std::size_t ignored = 0;
  int status = kExitOk;
  std::vector<std::pair<std::string, std::string>> failures;  // path, reason, for the text summary
  const auto failure_json = [&failures](const std::string& path, const std::string& reason) {
    failures.emplace_back(path, reason);
    json f;
    json_name(f, "path", path);
    f["reason"] = reason;
    return f;
  };
  for (const auto& [path, reason] : failed) failed_json.push_back(failure_json(path, reason));
  std::map<std::string, Reference> added_now;  // same content twice in one run

  for (std::size_t i = 0; i < items.size() && status != kExitDatabase; ++i) {
    Outcome out;
    {
      std::unique_lock<std::mutex> lock(mu);
      while (!slots[i]) {
        if (!ready.wait_for(lock, std::chrono::milliseconds(250), [&] { return slots[i].has_value(); })) {
          lock.unlock();
          progress.draw();
          lock.lock();
        }
      }
      out = std::move(*slots[i]);
      slots[i].reset();
      written = i + 1;
    }
    room.notify_all();
    const Item& item = items[i];

    if (out.kind == Outcome::Fingerprinted) {
      auto same = added_now.find(out.meta.hash);
      if (same != added_now.end()) {
        out.kind = Outcome::AlreadyStored;
      } else {
        vesk::Result<std::int64_t> id = writer->add(out.meta, out.signature);
        if (!id) {
          progress.clear();
          std::cerr << "vesk: " << text_name(id.error().text) << '\n';
          status = kExitDatabase;
          break;
        }
        Reference r = out.meta;
        r.id = id.value();
        r.frames = out.signature.frames;
        r.peaks = static_cast<std::uint32_t>(out.signature.peaks.size());
        added_now.emplace(r.hash, r);
        if (!opt.json) {
          progress.clear();
          std::cout << "added " << r.id << ": " << text_name(item.path) << " (" << r.format << ", " << r.source_rate
                    << " Hz, " << format_time(r.seconds) << ")\n"
                    << std::flush;
        }
        json j = reference_json(r);
        j.erase("added_at");
        added.push_back(std::move(j));
      }
    }
    if (out.kind == Outcome::AlreadyStored) {
      auto s = stored.find(out.meta.hash);
      const Reference& have = s != stored.end() ? s->second : added_now.at(out.meta.hash);
      json entry;
      json_name(entry, "path", item.path);
      entry.update({{"reason", "already in the library"}, {"id", have.id}});
      json_name(entry, "name", have.name);
      skipped.push_back(std::move(entry));
      skipped_names.push_back(text_name(item.path) + " (as " + std::to_string(have.id) + ": " + text_name(have.name) +
                              ")");
    } else if (out.kind == Outcome::NotAudio) {
      ++ignored;
    } else if (out.kind == Outcome::Failed) {
      progress.clear();
      std::cerr << "vesk: " << text_name(item.path) << ": " << text_name(out.reason) << '\n';
      failed_json.push_back(failure_json(item.path, out.reason));
    }
    progress.done(item.bytes, out.kind == Outcome::Fingerprinted ? out.meta.seconds : 0.0);
    progress.draw();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  room.notify_all();
  for (std::thread& t : pool) t.join();
  progress.clear();
  if (vesk::Result<bool> flushed = writer->flush(); !flushed) {
    std::cerr << "vesk: " << flushed.error().text << " (the next change or `vesk library reindex` catches up)\n";
    status = kExitDatabase;
  }

  if (status == kExitOk && !failed_json.empty()) status = kExitBadInput;
  report_committed("add", [&] {
    if (opt.json) {
      json doc;
      json_name(doc, "database", opt.db);
      doc.update({{"added", added},
                  {"skipped", skipped},
                  {"failed", failed_json},
                  {"ignored_not_audio", ignored},
                  {"complete", status != kExitDatabase}});
      print_json(doc);
      return;
    }
    std::cout << "added " << added.size() << ", skipped " << skipped.size() << " already in the library, failed "
              << failed_json.size();
    if (ignored != 0) std::cout << ", ignored " << ignored << " files that are not audio";
    std::cout << '\n';
    for (const std::string& s : skipped_names) std::cout << "skipped: " << s << '\n';
    for (const auto& [path, reason] : failures)
      std::cout << "failed: " << text_name(path) << ": " << text_name(reason) << '\n';
    if (status == kExitDatabase) std::cout << "stopped: the library holds every file added before the error\n";
  });
  return status;
}

// ---- list, remove, stats -------------------------------------------------------

// Every stored reference of an existing library, or nullopt once the error is
// printed.
std::optional<std::vector<Reference>> listed_references(const std::string& path) {
  std::optional<LibraryDb> db = open_library(path, false);
  if (!db) return std::nullopt;
  vesk::Result<std::vector<Reference>> refs = db->list();
  if (!refs) {
    std::cerr << "vesk: " << text_name(refs.error().text) << '\n';
    return std::nullopt;
  }
  return std::move(refs).value();
}

int run_list(const std::string& path, bool as_json) {
  const std::optional<std::vector<Reference>> refs = listed_references(path);
  if (!refs) return kExitDatabase;
  if (as_json) {
    json out = json::array();
    for (const Reference& r : refs.value()) out.push_back(reference_json(r));
    print_json(out);
    return kExitOk;
  }
  for (const Reference& r : refs.value()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%6lld  %10s  ", static_cast<long long>(r.id), format_time(r.seconds).c_str());
    std::cout << buf << r.format << ", " << r.source_rate << " Hz, " << r.channels << " ch  " << text_name(r.name)
              << '\n';
  }
  return kExitOk;
}

int run_remove(const std::string& path, const std::vector<std::string>& keys, bool as_json) {
  std::optional<LibraryDb> db = open_library(path, false);
  if (!db) return kExitDatabase;
  std::optional<vesk::tool::IndexedWriter> writer = open_writer(*db);
  if (!writer) return kExitDatabase;
  int status = kExitOk;
  json removed = json::array();
  json missing = json::array();
  for (const std::string& key : keys) {
    vesk::Result<std::vector<Reference>> gone = writer->remove(key);
    if (!gone) {
      std::cerr << "vesk: " << text_name(gone.error().text) << '\n';
      status = kExitDatabase;
      break;  // what was removed before is still reported
    }
    if (gone.value().empty()) {
      std::cerr << "vesk: " << text_name(path) << ": no reference with id or name \"" << text_name(key) << "\"\n";
      missing.push_back(key);
      status = kExitNoMatch;
    }
    for (const Reference& r : gone.value()) {
      if (!as_json)
        report_committed("remove", [&] { std::cout << "removed " << r.id << ": " << text_name(r.name) << '\n'; });
      removed.push_back(reference_json(r));
    }
  }
  if (as_json) report_committed("remove", [&] { print_json({{"removed", removed}, {"not_found", missing}}); });
  return status;
}

int run_reindex(const std::string& path, bool as_json) {
  std::optional<LibraryDb> db = open_library(path, false);
  if (!db) return kExitDatabase;
  const std::string dir = vesk::tool::CandidateIndex::path_for(path);
  vesk::Result<vesk::tool::CandidateIndex> index = vesk::tool::CandidateIndex::open(dir, true);
  vesk::Result<std::size_t> filed =
      index ? vesk::tool::rebuild_index(*db, index.value()) : vesk::Result<std::size_t>(index.error());
  vesk::Result<vesk::tool::CandidateIndexStats> stats =
      filed ? index.value().stats() : vesk::Result<vesk::tool::CandidateIndexStats>(filed.error());
  if (!stats) {
    std::cerr << "vesk: " << stats.error().text << '\n';
    return kExitDatabase;
  }
  const vesk::tool::CandidateIndexStats& st = stats.value();
  if (as_json) {
    print_json(
        {{"index", dir}, {"references", st.references}, {"postings", st.postings}, {"file_bytes", st.file_bytes}});
  } else {
    std::cout << dir << ": " << st.references << " references, " << st.postings << " postings, " << st.file_bytes / 1024
              << " KiB on disk\n";
  }
  return kExitOk;
}

int run_stats(const std::string& path, bool as_json) {
  const std::optional<std::vector<Reference>> refs = listed_references(path);
  if (!refs) return kExitDatabase;
  double seconds = 0.0;
  std::uint64_t peaks = 0;
  std::map<std::string, std::size_t> formats;
  for (const Reference& r : refs.value()) {
    seconds += r.seconds;
    peaks += r.peaks;
    ++formats[r.format];
  }
  std::error_code ec;
  std::uintmax_t bytes = fs::file_size(path, ec);
  if (ec) bytes = 0;
  const std::uintmax_t wal = fs::file_size(path + "-wal", ec);
  if (!ec) bytes += wal;
  if (as_json) {
    json doc;
    json_name(doc, "database", path);
    doc.update({{"references", refs.value().size()},
                {"seconds", seconds},
                {"peaks", peaks},
                {"formats", formats},
                {"file_bytes", bytes}});
    print_json(doc);
    return kExitOk;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f h", seconds / 3600.0);
  std::cout << text_name(path) << ": " << refs.value().size() << " references, " << buf << " of audio, " << peaks
            << " peaks, " << bytes / 1024 << " KiB on disk\n";
  for (const auto& [format, count] : formats) std::cout << "  " << count << " " << format << '\n';
  return kExitOk;
}

}  // namespace

namespace vesk::cli {

void register_library(CLI::App& app, int& exit_code) {
  CLI::App* lib = app.add_subcommand("library", "Manage a reference library (one SQLite file)");
  lib->require_subcommand(1);

  auto add_opt = std::make_shared<AddOptions>();
  CLI::App* add = lib->add_subcommand("add", "Fingerprint audio files and folders (walked recursively) into DB");
  add->add_option("DB", add_opt->db, "The library file; created when missing")->required();
  add->add_option("PATH", add_opt->paths, "Audio files or folders; audio is recognised by content")->required();
  add->add_option("-j,--jobs", add_opt->jobs, "Files fingerprinted at once (default: one per core)");
  add->add_flag("--json", add_opt->json, "Print the outcome as JSON");
  add->callback([add_opt, &exit_code] { exit_code = run_add(*add_opt); });

  auto list_db = std::make_shared<std::string>();
  auto list_json = std::make_shared<bool>(false);
  CLI::App* list = lib->add_subcommand("list", "List the references of DB");
  list->add_option("DB", *list_db, "The library file")->required();
  list->add_flag("--json", *list_json, "Print the references as JSON");
  list->callback([list_db, list_json, &exit_code] { exit_code = run_list(*list_db, *list_json); });

  auto rm_db = std::make_shared<std::string>();
  auto rm_keys = std::make_shared<std::vector<std::string>>();
  auto rm_json = std::make_shared<bool>(false);
  CLI::App* rm = lib->add_subcommand("remove", "Remove references from DB by id or by name");
  rm->add_option("DB", *rm_db, "The library file")->required();
  rm->add_option("REF", *rm_keys, "A reference id, or a file name (removes every entry of that name)")->required();
  rm->add_flag("--json", *rm_json, "Print what was removed as JSON");
  rm->callback([rm_db, rm_keys, rm_json, &exit_code] { exit_code = run_remove(*rm_db, *rm_keys, *rm_json); });

  auto ri_db = std::make_shared<std::string>();
  auto ri_json = std::make_shared<bool>(false);
  CLI::App* reindex =
      lib->add_subcommand("reindex", "Build DB's candidate index (DB.idx) afresh from the stored signatures");
  reindex->add_option("DB", *ri_db, "The library file")->required();
  reindex->add_flag("--json", *ri_json, "Print the index's size as JSON");
  reindex->callback([ri_db, ri_json, &exit_code] { exit_code = run_reindex(*ri_db, *ri_json); });

  auto st_db = std::make_shared<std::string>();
  auto st_json = std::make_shared<bool>(false);
  CLI::App* stats = lib->add_subcommand("stats", "Summarise DB: references, hours of audio, formats");
  stats->add_option("DB", *st_db, "The library file")->required();
  stats->add_flag("--json", *st_json, "Print the summary as JSON");
  stats->callback([st_db, st_json, &exit_code] { exit_code = run_stats(*st_db, *st_json); });
}

}  // namespace vesk::cli
