// SPDX-License-Identifier: MIT
// Files the tool tests write for themselves: a scratch folder, audio files
// of any libsndfile format, and the synthesised test signal.
#pragma once

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "candidate_index.hpp"
#include "reference/voices.hpp"

namespace tooltest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "vesk_tool_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The seeded test signal, mono, full scale.
inline std::vector<std::int32_t> voices(std::uint64_t seed, std::size_t count) {
  return vesk::reference::voices_samples(seed, count).value();
}

// The mono signal spread over `channels` equal channels.
inline std::vector<std::int32_t> spread(const std::vector<std::int32_t>& mono, int channels) {
  std::vector<std::int32_t> out;
  out.reserve(mono.size() * static_cast<std::size_t>(channels));
  for (std::int32_t s : mono) out.insert(out.end(), static_cast<std::size_t>(channels), s);
  return out;
}

// Writes interleaved 32-bit samples in a libsndfile format (major | subtype).
inline void write_audio(const std::string& path, int format, int rate, int channels,
                        const std::vector<std::int32_t>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
  const int subtype = format & SF_FORMAT_SUBMASK;
  if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
    // Integers written to a float file are not scaled down: give it [-1, 1].
    std::vector<double> x(samples.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(samples[i]) / 2147483648.0;
    EXPECT_EQ(sf_writef_double(f, x.data(), frames), frames);
  } else {
    EXPECT_EQ(sf_writef_int(f, samples.data(), frames), frames);
  }
  sf_close(f);
}

// The mono 44.1 kHz signal at another rate, as a recording at that rate would hold it.
inline std::vector<std::int32_t> at_rate(const std::vector<std::int32_t>& mono, int rate) {
  if (rate == 44100) return mono;
  std::vector<double> in(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) in[i] = static_cast<double>(mono[i]) / 2147483648.0;
  std::vector<double> out(static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) * (rate / 44100.0))));
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_error_t err =
      soxr_oneshot(44100, rate, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, nullptr, nullptr);
  EXPECT_EQ(err, nullptr);
  out.resize(done);
  std::vector<std::int32_t> samples(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    samples[i] =
        static_cast<std::int32_t>(std::clamp(std::nearbyint(out[i] * 2147483648.0), -2147483648.0, 2147483647.0));
  }
  return samples;
}

// A query played `speed` times as fast, pitch and tempo together: resampled
// with soxr, a resampler other than the search's.
inline std::vector<std::int32_t> sped_up(const std::vector<std::int32_t>& in, double speed) {
  std::vector<double> x(in.begin(), in.end());
  std::vector<double> y(static_cast<std::size_t>(static_cast<double>(x.size()) / speed) + 64);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  EXPECT_EQ(
      soxr_oneshot(44100 * speed, 44100, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done, &io, &q, nullptr),
      nullptr);
  std::vector<std::int32_t> out(done);
  for (std::size_t i = 0; i < done; ++i) out[i] = static_cast<std::int32_t>(std::lround(y[i]));
  return out;
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes the index of the library at `path` behind its code's back, in one
// committed transaction, as another version of it would have left it.
inline void edit_index(const std::string& path, const std::function<void(MDB_txn*, MDB_dbi)>& edit) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), MDB_SUCCESS);
  mdb_env_set_maxdbs(env, 8);
  ASSERT_EQ(mdb_env_open(env, vesk::tool::CandidateIndex::path_for(path).c_str(), 0, 0666), MDB_SUCCESS);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), MDB_SUCCESS);
  MDB_dbi meta_dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, "meta", 0, &meta_dbi), MDB_SUCCESS);
  edit(txn, meta_dbi);
  ASSERT_EQ(mdb_txn_commit(txn), MDB_SUCCESS);
  mdb_env_close(env);
}

}  // namespace tooltest
