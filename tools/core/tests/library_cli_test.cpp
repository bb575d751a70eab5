// SPDX-License-Identifier: MIT
// `vesk library` as a user meets it, through the real tool: bad files among
// good ones, damaged libraries, and an add interrupted in the middle, which
// leaves the library as it was after the last file it stored.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
pid_t spawn(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path = "") {
  const pid_t pid = ::fork();
  if (pid == 0) {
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

ToolRun run(const ScratchDir& dir, const std::vector<std::string>& args) {
  const std::string out = dir.file("stdout.txt");
  const std::string err = dir.file("stderr.txt");
  const int status = wait_exit(spawn(args, out, err));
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
  std::vector<std::uint8_t> wav = tooltest::read_bytes(good);
  wav[24] = 10, wav[25] = 0, wav[26] = 0, wav[27] = 0;  // a header claiming 10 Hz
  tooltest::write_bytes(slow, wav);

  const std::string db = dir.file("lib.vesk");
  const ToolRun r = run(dir, {"library", "add", db, music.string(), missing});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("vesk: " + fake + ": not an audio file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vesk: " + slow + ": unsupported sample rate: 10 Hz"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vesk: " + missing + ": no such file"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  EXPECT_NE(r.out.find("added 2, skipped 1 already in the library, failed 3, ignored 1 files that are not audio"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("skipped: " + copy + " (as 1: good.wav)"), std::string::npos) << r.out;

  const ToolRun list = run(dir, {"library", "list", "--json", db});
  EXPECT_EQ(list.code, 0);
  const nlohmann::json refs = nlohmann::json::parse(list.out);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0]["name"], "good.wav");
  EXPECT_EQ(refs[1]["name"], "other.flac");
  EXPECT_EQ(refs[1]["format"], "FLAC 16-bit");
  EXPECT_EQ(refs[1]["source_rate"], 48000);

  // Removing what is not there is "no match"; the rest of the line still runs.
  const ToolRun rm = run(dir, {"library", "remove", db, "nothing", "good.wav"});
  EXPECT_EQ(rm.code, 1);
  EXPECT_NE(rm.err.find("no reference with id or name \"nothing\""), std::string::npos) << rm.err;
  EXPECT_NE(rm.out.find("removed 1: good.wav"), std::string::npos) << rm.out;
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
  // A file that is not a library is left as it was.
  EXPECT_EQ(tooltest::read_bytes(text), std::vector<std::uint8_t>(4096, 'x'));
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
  EXPECT_EQ(j["skipped"].size(), kept);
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
