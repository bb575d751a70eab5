// SPDX-License-Identifier: MIT
// `vesk library` as a user meets it, through the real tool: bad files among
// good ones, damaged libraries, and an add interrupted in the middle, which
// leaves the library as it was after the last file it stored.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio_file.hpp"
#include "library_db.hpp"
#include "tool_files.hpp"

namespace {

using tooltest::ScratchDir;

constexpr int kFiles = 30;

// Runs `vesk ARGS...` with standard output and error into the files named
// (or discarded); returns its pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path = "",
            const std::function<void()>& in_child = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in_child) in_child();
    auto sink = [](const std::string& path) {
      return path.empty() ? ::open("/dev/null", O_WRONLY) : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    };
    ::dup2(sink(out_path), STDOUT_FILENO);
    ::dup2(sink(err_path), STDERR_FILENO);
    std::vector<char*> argv;
    std::string bin = VESK_BINARY;
    argv.push_back(bin.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Rows committed so far, read the way any other reader would; -1 while the
// file or its table does not exist yet.
int committed_rows(const std::string& db_path) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM reference", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      rows = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

std::string text_of(const std::string& path) {
  const std::vector<std::uint8_t> b = tooltest::read_bytes(path);
  return std::string(b.begin(), b.end());
}

struct ToolRun {
  int code;
  std::string out, err;
};

ToolRun run(const ScratchDir& dir, const std::vector<std::string>& args, const std::function<void()>& in_child = {}) {
  const std::string out = dir.file("stdout.txt");
  const std::string err = dir.file("stderr.txt");
  const int status = wait_exit(spawn(args, out, err, in_child));
  return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text_of(out), text_of(err)};
}

// Bad files among good ones: each gets one line naming it and the reason,
// the others are stored, the summary names what was skipped and failed, and
// the exit code says that some input could not be read.
TEST(LibraryCli, BadFilesAreReportedAndTheRestAdded) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const tooltest::fs::path music = dir.path() / "music";
  tooltest::fs::create_directories(music / "sub");
  const std::string good = (music / "good.wav").string();
  const std::string copy = (music / "sub" / "copy.flac.wav").string();
  tooltest::write_audio(good, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, tooltest::voices(5, 5 * 44100));
  tooltest::fs::copy_file(good, copy);
  tooltest::write_audio((music / "sub" / "other.flac").string(), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2,
                        tooltest::spread(tooltest::voices(6, 5 * 48000), 2));
  const std::string fake = (music / "fake.wav").string();
  const std::string slow = (music / "slow.wav").string();
  const std::string missing = dir.file("missing.mp3");
  tooltest::write_bytes(fake, {'h', 'e', 'l', 'l', 'o', '\n'});
  tooltest::write_bytes((music / "notes.txt").string(), {'h', 'i', '\n'});  // not audio by name or content
  // Empty files: one under a name that is not audio (a database's idle
  // journal, say) is passed over like any other; one named as audio is not.
  tooltest::write_bytes((music / "lib.db-wal").string(), {});
  const std::string hollow = (music / "sub" / "hollow.ogg").string();
  tooltest::write_bytes(hollow, {});
  std::vector<std::uint8_t> wav = tooltest::read_bytes(good);
  wav[24] = 10, wav[25] = 0, wav[26] = 0, wav[27] = 0;  // a header claiming 10 Hz
  tooltest::write_bytes(slow, wav);

  const std::string db = dir.file("lib.vesk");
  const ToolRun r = run(dir, {"library", "add", db, music.string(), missing});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("vesk: " + fake + ": not an audio file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vesk: " + slow + ": unsupported sample rate: 10 Hz"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vesk: " + missing + ": no such file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vesk: " + hollow + ": empty file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vesk: created a new library " + db), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;
  EXPECT_NE(r.out.find("added 2, unchanged 0, skipped 1 already in the library, failed 4, ignored 2 files that are "
                       "not audio\n"),
            std::string::npos)
      << r.out;
  // Names of skipped files only when asked for.
  EXPECT_EQ(r.out.find("skipped: "), std::string::npos) << r.out;
  const ToolRun again = run(dir, {"library", "add", "-v", db, music.string()});
  EXPECT_NE(again.out.find("skipped: " + copy + " (as 1: good.wav)"), std::string::npos) << again.out;

  const ToolRun list = run(dir, {"library", "list", "--json", db});
  EXPECT_EQ(list.code, 0);
  const nlohmann::json refs = nlohmann::json::parse(list.out);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0]["name"], "good.wav");
  EXPECT_EQ(refs[1]["name"], "other.flac");
  EXPECT_EQ(refs[1]["format"], "FLAC 16-bit");
  EXPECT_EQ(refs[1]["source_rate"], 48000);
  // Analysis windows, under their name and the older one kept for callers.
  EXPECT_GT(refs[1]["windows"].get<std::int64_t>(), 0);
  EXPECT_EQ(refs[1]["windows"], refs[1]["frames"]);

  // Removing what is not there is "no match"; the rest of the line still runs.
  const ToolRun rm = run(dir, {"library", "remove", db, "nothing", "good.wav"});
  EXPECT_EQ(rm.code, 1);
  EXPECT_NE(rm.err.find("no reference with id, path or name \"nothing\""), std::string::npos) << rm.err;
  EXPECT_NE(rm.out.find("removed 1: good.wav\n"), std::string::npos) << rm.out;
  const ToolRun stats = run(dir, {"library", "stats", "--json", db});
  EXPECT_EQ(stats.code, 0);
  EXPECT_EQ(nlohmann::json::parse(stats.out)["references"], 1);
}

// A library that cannot be used is a database error (exit code 4) that
// names the file, for every subcommand.
TEST(LibraryCli, UnusableLibrariesAreDatabaseErrors) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const std::string text = dir.file("notes.txt");
  tooltest::write_bytes(text, std::vector<std::uint8_t>(4096, 'x'));
  const std::string audio = dir.file("a.wav");
  tooltest::write_audio(audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, tooltest::voices(5, 44100));
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"library", "add", dir.path().string(), audio}, dir.path().string() + ": is a directory"},
      {{"library", "add", text, audio}, text + ": not a vesk reference library (file is not a database)"},
      {{"library", "list", dir.file("none.vesk")}, dir.file("none.vesk") + ": no such file"},
      {{"library", "stats", text}, text + ": not a vesk reference library (file is not a database)"},
      {{"library", "remove", text, "1"}, text + ": not a vesk reference library (file is not a database)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const ToolRun r = run(dir, c.args);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "vesk: " + c.reason + "\n");
  }
  // A hostile entry (a duration of 1e300 s) is read and shown as unknown,
  // never converted out of range.
  const std::string lib = dir.file("lib.vesk");
  ASSERT_EQ(run(dir, {"library", "add", lib, audio}).code, 0);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(lib.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE reference SET seconds = 1e300", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  const ToolRun huge = run(dir, {"library", "list", lib});
  EXPECT_EQ(huge.code, 0) << huge.err;
  EXPECT_NE(huge.out.find("--:--.---"), std::string::npos) << huge.out;
  EXPECT_EQ(run(dir, {"library", "stats", lib}).code, 0);
  // A file that is not a library is left as it was.
  EXPECT_EQ(tooltest::read_bytes(text), std::vector<std::uint8_t>(4096, 'x'));
}

void wav(const std::string& path, std::uint64_t seed, std::size_t seconds = 5) {
  tooltest::write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, tooltest::voices(seed, seconds * 44100));
}

nlohmann::json json_of(const ToolRun& r) { return nlohmann::json::parse(r.out); }

// Re-adding reads nothing that is unchanged by path, size and time (a file
// rewritten behind the library's back with its size and time kept is not
// even looked at), and a file with new content replaces its own entry.
TEST(LibraryCli, ReAddSkipsUnchangedAndReplacesChanged) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const tooltest::fs::path music = dir.path() / "music";
  tooltest::fs::create_directory(music);
  const std::string a = (music / "a.wav").string(), b = (music / "b.wav").string(), c = (music / "c.wav").string();
  wav(a, 31);
  wav(b, 32);
  wav(c, 33);
  const std::string db = dir.file("lib.vesk");
  ASSERT_EQ(run(dir, {"library", "add", db, music.string()}).code, 0);
  const nlohmann::json before = json_of(run(dir, {"library", "list", "--json", db}));

  // b: other bytes, same size and time.
  struct stat st {};
  ASSERT_EQ(::stat(b.c_str(), &st), 0);
  wav(b, 34);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
  const ToolRun same = run(dir, {"library", "add", db, music.string()});
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.out, "added 0, unchanged 3, skipped 0 already in the library, failed 0\n");
  EXPECT_EQ(json_of(run(dir, {"library", "list", "--json", db})), before);

  // c: new content at the same path.
  wav(c, 35, 6);
  const ToolRun changed = run(dir, {"library", "add", "--json", db, music.string()});
  EXPECT_EQ(changed.code, 0);
  const nlohmann::json j = json_of(changed);
  ASSERT_EQ(j["replaced"].size(), 1u);
  EXPECT_EQ(j["replaced"][0]["id"], 3);
  EXPECT_EQ(j["replaced"][0]["by"], 4);
  EXPECT_EQ(j["unchanged"], 2);
  const nlohmann::json after = json_of(run(dir, {"library", "list", "--json", db}));
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]["id"], 4);
  EXPECT_EQ(after[2]["path"], c);
  EXPECT_EQ(after[2]["hash"], vesk::tool::content_hash(c).value());
}

// Names held by two entries: list shows their paths, remove refuses the
// name (exit 2, nothing removed) unless --all, and takes an exact path.
TEST(LibraryCli, RemoveTakesPathsAndRefusesAmbiguousNames) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const tooltest::fs::path music = dir.path() / "music";
  tooltest::fs::create_directories(music / "one");
  tooltest::fs::create_directories(music / "two");
  const std::string first = (music / "one" / "01 Intro.wav").string();
  const std::string second = (music / "two" / "01 Intro.wav").string();
  wav(first, 41);
  wav(second, 42);
  wav((music / "solo.wav").string(), 43);
  const std::string db = dir.file("lib.vesk");
  ASSERT_EQ(run(dir, {"library", "add", db, music.string()}).code, 0);
  const ToolRun list = run(dir, {"library", "list", db});
  EXPECT_NE(list.out.find("  " + first + "\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  " + second + "\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  solo.wav\n"), std::string::npos) << list.out;

  const ToolRun refused = run(dir, {"library", "remove", db, "01 Intro.wav"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("\"01 Intro.wav\" names 2 entries"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(second), std::string::npos) << refused.err;
  EXPECT_EQ(json_of(run(dir, {"library", "list", "--json", db})).size(), 3u);

  const ToolRun by_path = run(dir, {"library", "remove", db, second});
  EXPECT_EQ(by_path.code, 0);
  EXPECT_EQ(by_path.out, "removed 3: " + second + "\n");  // ids follow the paths: one/, solo, two/
  // Now the name is unique.
  EXPECT_EQ(run(dir, {"library", "remove", db, "01 Intro.wav"}).out, "removed 1: 01 Intro.wav\n");

  ASSERT_EQ(run(dir, {"library", "add", db, music.string()}).code, 0);
  const ToolRun all = run(dir, {"library", "remove", "--all", "--json", db, "01 Intro.wav"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(json_of(all)["removed"].size(), 2u);
}

// Two adds of the same folder at once: the second waits for the first's
// transactions and counts what the other stored as there.
TEST(LibraryCli, ConcurrentAddsShareTheWork) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const tooltest::fs::path music = dir.path() / "music";
  tooltest::fs::create_directory(music);
  constexpr int kTracks = 8;
  for (std::uint64_t i = 0; i < kTracks; ++i) wav((music / ("t" + std::to_string(i) + ".wav")).string(), 60 + i, 4);
  const std::string db = dir.file("lib.vesk");
  const pid_t p1 = spawn({"library", "add", "--json", "-j", "1", db, music.string()}, dir.file("o1"), dir.file("e1"));
  const pid_t p2 = spawn({"library", "add", "--json", "-j", "1", db, music.string()}, dir.file("o2"), dir.file("e2"));
  const int s1 = wait_exit(p1), s2 = wait_exit(p2);
  ASSERT_TRUE(WIFEXITED(s1) && WIFEXITED(s2));
  EXPECT_EQ(WEXITSTATUS(s1), 0) << text_of(dir.file("e1"));
  EXPECT_EQ(WEXITSTATUS(s2), 0) << text_of(dir.file("e2"));
  const nlohmann::json j1 = nlohmann::json::parse(text_of(dir.file("o1")));
  const nlohmann::json j2 = nlohmann::json::parse(text_of(dir.file("o2")));
  EXPECT_EQ(j1["added"].size() + j2["added"].size(), static_cast<std::size_t>(kTracks));
  EXPECT_EQ(j1["added"].size() + j1["skipped"].size() + j1["unchanged"].get<std::size_t>(),
            static_cast<std::size_t>(kTracks));
  EXPECT_NE(j1["created"], j2["created"]);  // one of the two made the library
  EXPECT_EQ(json_of(run(dir, {"library", "list", "--json", db})).size(), static_cast<std::size_t>(kTracks));
}

// An index made by another rule is rebuilt by the next change, which says
// so (it takes a while for a large library), and answers again after it.
TEST(LibraryCli, AnIndexOfAnotherRuleIsRebuiltAndSaysSo) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const std::string db = dir.file("lib.vesk"), a = dir.file("a.wav"), b = dir.file("b.wav");
  wav(a, 91, 6);
  wav(b, 92, 6);
  ASSERT_EQ(run(dir, {"library", "add", db, a}).code, 0);
  tooltest::edit_index(db, [](MDB_txn* txn, MDB_dbi meta_dbi) {
    char key[] = "rule", other[] = "peaks 3 partners 3 reach 31 keep 1/2";
    MDB_val k{4, key}, v{sizeof other - 1, other};
    ASSERT_EQ(mdb_put(txn, meta_dbi, &k, &v, 0), MDB_SUCCESS);
  });
  const ToolRun stale = run(dir, {"identify", "-l", db, a});
  EXPECT_NE(stale.err.find("made with other combinations"), std::string::npos) << stale.err;
  const ToolRun add = run(dir, {"library", "add", db, b});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_NE(add.err.find(db + ".idx: made with other combinations; rebuilding it from the stored signatures"),
            std::string::npos)
      << add.err;
  const ToolRun after = run(dir, {"identify", "-l", db, b});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(after.err, "");
}

// An add killed at any moment of its start leaves no library, or a whole
// one: never a file that later commands refuse.
TEST(LibraryCli, AddKilledBeforeItsFirstCommitLeavesNoHalfLibrary) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const std::string track = dir.file("t.wav");
  wav(track, 71, 3);
  for (int delay_ms = 0; delay_ms <= 40; delay_ms += 4) {
    SCOPED_TRACE(delay_ms);
    const std::string db = dir.file("lib" + std::to_string(delay_ms) + ".vesk");
    const pid_t child = spawn({"library", "add", db, track}, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    wait_exit(child);
    const ToolRun list = run(dir, {"library", "list", db});
    if (list.code != 0) {
      EXPECT_EQ(list.err, "vesk: " + db + ": no such file\n");
    }
    EXPECT_EQ(run(dir, {"library", "add", db, track}).code, 0);
    EXPECT_EQ(json_of(run(dir, {"library", "list", "--json", db})).size(), 1u);
  }
}

// Without -l the default library is used: $VESK_LIBRARY, else under
// $XDG_DATA_HOME; add makes it (and its folder) and says so.
TEST(LibraryCli, DefaultLibrary) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const std::string track = dir.file("t.wav");
  wav(track, 81, 8);
  const std::string named = dir.file("named.vesk");
  const std::string xdg = dir.file("data");
  auto env = [&](bool with_named) {
    return [=] {
      if (with_named) {
        ::setenv("VESK_LIBRARY", named.c_str(), 1);
      } else {
        ::unsetenv("VESK_LIBRARY");
      }
      ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    };
  };
  const ToolRun made = run(dir, {"library", "add", track}, env(false));
  EXPECT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.err, "vesk: created a new library " + xdg + "/vesk/library.db\n");
  EXPECT_EQ(json_of(run(dir, {"library", "list", "--json"}, env(false))).size(), 1u);
  EXPECT_FALSE(tooltest::fs::exists(named));
  EXPECT_EQ(run(dir, {"library", "add", track}, env(true)).code, 0);
  EXPECT_TRUE(tooltest::fs::exists(named));
  EXPECT_EQ(json_of(run(dir, {"library", "stats", "--json"}, env(true)))["references"], 1);
  // identify with neither -l nor --ref reads the default library.
  const ToolRun id = run(dir, {"identify", track}, env(true));
  EXPECT_EQ(id.code, 0) << id.out << id.err;
  EXPECT_NE(id.out.find("t.wav"), std::string::npos) << id.out;
  // A misspelt library is not made by a command that reads.
  const ToolRun typo = run(dir, {"library", "list", dir.file("nmaed.vesk")});
  EXPECT_EQ(typo.code, 4);
  EXPECT_FALSE(tooltest::fs::exists(dir.file("nmaed.vesk")));
}

// A write past `ulimit -f` is a database error with a message, not a kill,
// and what was committed stays.
TEST(LibraryCli, FileSizeLimitIsAClearError) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const tooltest::fs::path music = dir.path() / "music";
  tooltest::fs::create_directory(music);
  for (std::uint64_t i = 0; i < 6; ++i) wav((music / ("t" + std::to_string(i) + ".wav")).string(), 90 + i, 20);
  const std::string db = dir.file("lib.vesk");
  const ToolRun r = run(dir, {"library", "add", "-j", "1", db, music.string()}, [] {
    const rlimit lim{96 * 1024, 96 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  });
  EXPECT_EQ(r.code, 4) << r.out << r.err;
  EXPECT_NE(r.err.find(db + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("stopped: the library holds every file added before the error"), std::string::npos) << r.out;
  const ToolRun list = run(dir, {"library", "list", "--json", db});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_LT(json_of(list).size(), 6u);
}

// Tags are read, stored, shown and searched (any case, any field).
TEST(LibraryCli, TagsAreListedAndSearched) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const tooltest::fs::path music = dir.path() / "music";
  tooltest::fs::create_directory(music);
  const std::string tagged = (music / "tagged.flac").string();
  {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(tagged.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_set_string(f, SF_STR_ARTIST, "The Knolls");
    sf_set_string(f, SF_STR_TITLE, "Hill Song");
    sf_set_string(f, SF_STR_ALBUM, "Heights");
    const std::vector<std::int32_t> x = tooltest::voices(101, 5 * 44100);
    sf_writef_int(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
  }
  wav((music / "plain.wav").string(), 102);
  const std::string db = dir.file("lib.vesk");
  ASSERT_EQ(run(dir, {"library", "add", db, music.string()}).code, 0);
  const nlohmann::json refs = json_of(run(dir, {"library", "list", "--json", db}));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[1]["artist"], "The Knolls");
  EXPECT_EQ(refs[1]["title"], "Hill Song");
  EXPECT_EQ(refs[1]["album"], "Heights");
  EXPECT_EQ(refs[0]["artist"], "");
  const ToolRun found = run(dir, {"library", "list", "--search", "knolls", db});
  EXPECT_EQ(found.code, 0);
  EXPECT_NE(found.out.find("tagged.flac  The Knolls - Hill Song (Heights)\n"), std::string::npos) << found.out;
  EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 1);
  EXPECT_EQ(json_of(run(dir, {"library", "list", "--json", "-s", "HEIGHTS", db})).size(), 1u);
  EXPECT_EQ(run(dir, {"library", "list", "--search", "nothing like it", db}).code, 1);
}

// Another file of a stored recording joins its group when added; dups
// lists the groups and finds them again in a library added without.
TEST(LibraryCli, SameRecordingsAreGrouped) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const tooltest::fs::path music = dir.path() / "music";
  tooltest::fs::create_directory(music);
  const std::vector<std::int32_t> take = tooltest::voices(111, 20 * 44100);
  tooltest::write_audio((music / "knolls.wav").string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, take);
  tooltest::write_audio((music / "knolls.flac").string(), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2,
                        tooltest::spread(tooltest::at_rate(take, 48000), 2));
  wav((music / "other.wav").string(), 112, 20);
  for (const bool at_add : {true, false}) {
    SCOPED_TRACE(at_add);
    const std::string db = dir.file(at_add ? "a.vesk" : "b.vesk");
    std::vector<std::string> add = {"library", "add", db, music.string()};
    if (!at_add) add.push_back("--no-groups");
    const ToolRun added = run(dir, add);
    ASSERT_EQ(added.code, 0) << added.err;
    if (at_add) {
      EXPECT_NE(added.out.find("knolls.wav (WAV PCM 16-bit, 44100 Hz, 0:20.000, the same recording as 1)"),
                std::string::npos)
          << added.out;
    } else {
      EXPECT_TRUE(json_of(run(dir, {"library", "dups", "--json", db}))["groups"].empty());
      const ToolRun update = run(dir, {"library", "dups", "--update", db});
      EXPECT_EQ(update.code, 0) << update.err;
      EXPECT_NE(update.out.find("1 references changed group"), std::string::npos) << update.out;
    }
    const ToolRun dups = run(dir, {"library", "dups", db});
    EXPECT_EQ(dups.out, "recording 1:\n  1: knolls.flac\n  2: knolls.wav\n");
    const nlohmann::json stats = json_of(run(dir, {"library", "stats", "--json", db}));
    EXPECT_EQ(stats["references"], 3);
    EXPECT_EQ(stats["recordings"], 2);
    // A clip of the recording is one answer, naming the other copy; the
    // copies do not stand as each other's competitors.
    const std::string clip = dir.file("clip.wav");
    tooltest::write_audio(clip, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1,
                          std::vector<std::int32_t>(take.begin() + 5 * 44100, take.begin() + 12 * 44100));
    for (const bool exhaustive : {false, true}) {
      SCOPED_TRACE(exhaustive);
      std::vector<std::string> args = {"identify", "--json", "--no-search", "-l", db, clip};
      if (exhaustive) args.insert(args.begin() + 1, "--exhaustive");
      const nlohmann::json q = json_of(run(dir, args))["queries"][0];
      ASSERT_EQ(q["status"], "match") << q.dump();
      const std::string answer = q["candidates"][0]["reference"];
      ASSERT_EQ(q["also"].size(), 1u) << q.dump();
      EXPECT_EQ(answer == "knolls.wav" ? "knolls.flac" : "knolls.wav", q["also"][0]["reference"]);
      for (std::size_t i = 1; i < q["candidates"].size(); ++i)
        EXPECT_EQ(std::string(q["candidates"][i]["reference"]).rfind("knolls.", 0), std::string::npos) << q.dump();
      const ToolRun text = run(dir, {"identify", "--no-search", "-l", db, clip});
      EXPECT_NE(text.out.find(", also knolls."), std::string::npos) << text.out;
    }
  }
}

// Read-only commands work on a library its user cannot write, in a folder
// they cannot write, and change nothing.
TEST(LibraryCli, ReadOnlyCommandsOnAnUnwritableLibrary) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const std::string folder = dir.file("ro");
  tooltest::fs::create_directory(folder);
  const std::string track = dir.file("t.wav");
  wav(track, 121, 8);
  const std::string db = folder + "/lib.vesk";
  ASSERT_EQ(run(dir, {"library", "add", db, track}).code, 0);
  const std::vector<std::uint8_t> before = tooltest::read_bytes(db);
  const auto entries = std::distance(tooltest::fs::directory_iterator(folder), {});
  ::chmod(dir.path().c_str(), 0755);
  for (const char* out : {"stdout.txt", "stderr.txt"}) {  // the runs below write their output here
    tooltest::write_bytes(dir.file(out), {});
    ::chmod(dir.file(out).c_str(), 0666);
  }
  ::chmod(track.c_str(), 0644);
  ::chmod(db.c_str(), 0444);
  ::chmod(folder.c_str(), 0555);
  auto other_user = [] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
  };
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"library", "list", db}, {"library", "stats", db}, {"library", "dups", db}, {"identify", "-l", db, track}}) {
    SCOPED_TRACE(args[1]);
    const ToolRun r = run(dir, args, other_user);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  const ToolRun write = run(dir, {"library", "remove", db, "1"}, other_user);
  EXPECT_EQ(write.code, 4);
  EXPECT_EQ(write.err, "vesk: " + db + ": cannot write the library: Permission denied\n");
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(tooltest::read_bytes(db), before);
  EXPECT_EQ(std::distance(tooltest::fs::directory_iterator(folder), {}), entries);
}

class LibraryAddInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(LibraryAddInterrupted, KeepsEveryCommittedFileAndResumes) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  const tooltest::fs::path music = dir.path() / "music";
  tooltest::fs::create_directory(music);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "track%02d.wav", i);
    tooltest::write_audio((music / name).string(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1,
                          tooltest::voices(static_cast<std::uint64_t>(700 + i), 10 * 44100));
  }
  const std::string db_path = dir.file("lib.vesk");

  const pid_t child = spawn({"library", "add", "--jobs", "1", db_path, music.string()}, "");
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (committed_rows(db_path) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(child, GetParam()), 0);
  const int status = wait_exit(child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the add finished before it could be interrupted";
  EXPECT_EQ(WTERMSIG(status), GetParam());

  // Every stored reference is whole, parses, and is its file's fingerprint.
  std::size_t kept = 0;
  {
    vesk::tool::LibraryDb db = vesk::tool::LibraryDb::open(db_path, false).value();
    auto loaded = db.load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    kept = loaded.value().size();
    EXPECT_GE(kept, 3u);
    EXPECT_LT(kept, static_cast<std::size_t>(kFiles));
    for (std::size_t i = 0; i < kept; ++i) {
      const auto& [ref, sig] = loaded.value()[i];
      char name[32];
      std::snprintf(name, sizeof name, "track%02zu.wav", i);  // files are stored in path order
      EXPECT_EQ(ref.name, name);
      EXPECT_EQ(ref.id, static_cast<std::int64_t>(i + 1));
      const vesk::tool::Fingerprint fp = vesk::tool::fingerprint_file(ref.path).value();
      EXPECT_EQ(sig.peaks, fp.signature.peaks);
      EXPECT_EQ(ref.hash, vesk::tool::content_hash(ref.path).value());
    }
  }

  // Running it again stores the rest and skips what is there.
  const std::string out = dir.file("out.json");
  const int again = wait_exit(spawn({"library", "add", "--json", db_path, music.string()}, out));
  ASSERT_TRUE(WIFEXITED(again));
  EXPECT_EQ(WEXITSTATUS(again), 0);
  const std::vector<std::uint8_t> text = tooltest::read_bytes(out);
  const nlohmann::json j = nlohmann::json::parse(text.begin(), text.end());
  EXPECT_EQ(j["unchanged"], kept);  // by path, size and time
  EXPECT_TRUE(j["skipped"].empty());
  EXPECT_EQ(j["added"].size(), kFiles - kept);
  vesk::tool::LibraryDb db = vesk::tool::LibraryDb::open(db_path, false).value();
  EXPECT_EQ(db.list().value().size(), static_cast<std::size_t>(kFiles));
}

INSTANTIATE_TEST_SUITE_P(Signals, LibraryAddInterrupted, ::testing::Values(SIGINT, SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param == SIGINT    ? "Interrupt"
                                              : p.param == SIGTERM ? "Terminate"
                                                                   : "Kill");
                         });

// identify answers through the candidate index as the exhaustive path does;
// an index that missed a change, or none at all, is said on stderr and the
// exhaustive path answers; reindex brings it back.
TEST(LibraryCli, IdentifyUsesTheIndexAndFallsBackWhenItIsStale) {
  if (std::string(VESK_BINARY).empty()) GTEST_SKIP() << "the vesk tool is not built";
  ScratchDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(dir.file("r" + std::to_string(i) + ".wav"));
    tooltest::write_audio(files.back(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1,
                          tooltest::voices(21 + static_cast<std::uint64_t>(i), 12 * 44100));
  }
  const std::vector<std::int32_t> r1 = tooltest::voices(22, 12 * 44100);
  const std::string query = dir.file("q.wav");
  tooltest::write_audio(query, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1,
                        std::vector<std::int32_t>(r1.begin() + 3 * 44100, r1.begin() + 8 * 44100));
  const std::string db = dir.file("lib.vesk");
  ASSERT_EQ(run(dir, {"library", "add", db, files[0], files[1], files[2]}).code, 0);

  auto top = [&](const std::vector<std::string>& extra, const std::string& note) {
    std::vector<std::string> args = {"identify", "--json", "-l", db, query};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun r = run(dir, args);
    EXPECT_EQ(r.code, 0) << r.err;
    if (note.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
    }
    nlohmann::json c = nlohmann::json::parse(r.out)["queries"][0]["candidates"][0];
    c.erase("confidence");  // read against the next row, which may differ
    return c;
  };
  const nlohmann::json oracle = top({"--exhaustive"}, "");
  EXPECT_EQ(oracle["reference"], "r1.wav");
  EXPECT_EQ(top({}, ""), oracle);

  {
    vesk::Result<vesk::tool::LibraryDb> lib = vesk::tool::LibraryDb::open(db, false);
    ASSERT_TRUE(lib.ok());
    vesk::tool::Reference meta;
    meta.name = meta.path = meta.format = meta.hash = "behind the index";
    meta.source_rate = 44100;
    meta.channels = 1;
    ASSERT_TRUE(lib.value().add(meta, vesk::peaks::signature(tooltest::voices(40, 44100 * 6), 1).value()).ok());
  }
  EXPECT_EQ(top({}, "the library changed since it was indexed; matching against every reference"), oracle);
  const ToolRun re = run(dir, {"library", "reindex", db});
  EXPECT_EQ(re.code, 0) << re.err;
  EXPECT_NE(re.out.find(": 4 references"), std::string::npos) << re.out;
  EXPECT_EQ(top({}, ""), oracle);
  tooltest::fs::remove_all(db + ".idx");
  EXPECT_EQ(top({}, "no candidate index"), oracle);
}

}  // namespace
