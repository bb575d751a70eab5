// SPDX-License-Identifier: MIT
// Threads at once: several match on one shared handle while others add to
// and match on handles of their own, and one more runs the other exports.
// Every result must equal that of the same call made alone beforehand. Run
// under ThreadSanitizer (the tsan preset), a data race fails the test too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_out.hpp"
#include "vesk_audio/vesk_audio.h"
#include "wav_builder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRounds = 6;

Bytes voices(std::uint64_t seed, std::size_t count) {
  ctest::Out out;
  EXPECT_EQ(vesk_audio_voices_pcm(seed, count, &out.ptr, &out.len), 0);
  return out.bytes();
}

Bytes match(const IndexBuilder* b, const Bytes& pcm) {
  ctest::Out out;
  const std::int32_t st = vesk_audio_match(b, pcm.data(), pcm.size(), 1, &out.ptr, &out.len);
  return st == 0 ? out.bytes() : Bytes{static_cast<std::uint8_t>(-st)};
}

// One thread's work: calls whose outputs are appended to `got`.
using Work = std::function<void(std::vector<Bytes>& got)>;

// Runs every work item on its own thread, all released at once.
std::vector<std::vector<Bytes>> together(const std::vector<Work>& work) {
  std::vector<std::vector<Bytes>> got(work.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < work.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      work[i](got[i]);
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
  return got;
}

}  // namespace

TEST(Concurrency, SharedHandleMatchesWhileOwnHandlesGrow) {
  std::vector<Bytes> refs;
  for (std::uint64_t seed = 300; seed < 304; ++seed) refs.push_back(voices(seed, 3 * 44100));
  std::vector<Bytes> queries;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto first = static_cast<std::ptrdiff_t>(4 * 2048 * (3 + i));
    queries.emplace_back(refs[i].begin() + first, refs[i].begin() + first + 4 * 44100);
  }
  IndexBuilder* shared = vesk_audio_index_new();
  for (const Bytes& r : refs) ASSERT_EQ(vesk_audio_index_add(shared, r.data(), r.size(), 1), 0);
  Bytes wav;
  for (std::size_t i = 0; i < 6000; ++i)
    wavb::put_le(wav, std::uint32_t{refs[0][4 * i + 2]} | std::uint32_t{refs[0][4 * i + 3]} << 8, 2);
  wav = wavb::simple(wavb::Fmt{}, wav);

  // Shared-handle matcher t asks query (t + r) % 4 in round r; own-handle
  // thread t adds refs[(t + r) % 4] and matches queries[t] after each add;
  // the last thread fingerprints, decodes and synthesises.
  const auto matcher = [&](std::size_t t) -> Work {
    return [&, t](std::vector<Bytes>& got) {
      for (std::size_t r = 0; r < kRounds; ++r) got.push_back(match(shared, queries[(t + r) % queries.size()]));
    };
  };
  const auto grower = [&](std::size_t t) -> Work {
    return [&, t](std::vector<Bytes>& got) {
      IndexBuilder* own = vesk_audio_index_new();
      for (std::size_t r = 0; r < kRounds; ++r) {
        const Bytes& clip = refs[(t + r) % refs.size()];
        got.push_back({static_cast<std::uint8_t>(-vesk_audio_index_add(own, clip.data(), clip.size(), 1))});
        got.push_back(match(own, queries[t]));
      }
      vesk_audio_index_free(own);
    };
  };
  const Work others = [&](std::vector<Bytes>& got) {
    for (std::size_t r = 0; r < kRounds; ++r) {
      ctest::Out sig, dec, wsig;
      const Bytes& q = queries[r % queries.size()];
      EXPECT_EQ(vesk_audio_signature_pcm(q.data(), q.size(), 1, &sig.ptr, &sig.len), 0);
      EXPECT_EQ(vesk_audio_decode_wav(wav.data(), wav.size(), &dec.ptr, &dec.len), 0);
      EXPECT_EQ(vesk_audio_signature_wav(wav.data(), wav.size(), &wsig.ptr, &wsig.len), 0);
      got.push_back(sig.bytes());
      got.push_back(dec.bytes());
      got.push_back(wsig.bytes());
      got.push_back(voices(r, 5000 + r));
    }
  };
  const std::vector<Work> work = {matcher(0), matcher(1), matcher(2), grower(0), grower(1), others};

  // The same calls, one thread after the other.
  std::vector<std::vector<Bytes>> alone(work.size());
  for (std::size_t i = 0; i < work.size(); ++i) work[i](alone[i]);
  ASSERT_EQ(alone[3][1].size(), 12u + 20) << "an own handle's first match has one row";
  ASSERT_EQ(alone[3].back().size(), 12u + 20 * kRounds) << "every add takes part";

  const std::vector<std::vector<Bytes>> got = together(work);
  for (std::size_t i = 0; i < work.size(); ++i) {
    ASSERT_EQ(got[i].size(), alone[i].size()) << "thread " << i;
    for (std::size_t k = 0; k < got[i].size(); ++k)
      EXPECT_EQ(got[i][k], alone[i][k]) << "thread " << i << ", call " << k;
  }
  vesk_audio_index_free(shared);
}
