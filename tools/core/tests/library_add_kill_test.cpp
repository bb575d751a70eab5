// SPDX-License-Identifier: MIT
// An interrupted `vesk library add` leaves the library as it was after the
// last file it stored: the test starts the real tool, stops it in the
// middle, checks the database and then completes the add.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio_file.hpp"
#include "library_db.hpp"
#include "tool_files.hpp"

namespace {

using tooltest::ScratchDir;

constexpr int kFiles = 30;

// Runs `vesk ARGS...` with standard output into out_path (if any) and
// standard error discarded; returns its pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& out_path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    const int out = out_path.empty() ? devnull : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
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

}  // namespace
