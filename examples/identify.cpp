// SPDX-License-Identifier: MIT
// Indexes three synthesised clips, then identifies five seconds cut out of
// one of them: which clip, and where in it the cut starts.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include <vesk_audio/vesk_audio.hpp>

int main() try {
  vesk_audio::Index index;
  std::vector<std::vector<std::int32_t>> clips;
  for (std::uint64_t seed = 100; seed < 103; ++seed) {
    clips.push_back(vesk_audio::voices(seed, 20 * VESK_AUDIO_SAMPLE_RATE));  // 20 s, mono
    index.add(clips.back(), 1);
  }
  const std::int32_t* query = clips[1].data() + 300 * VESK_AUDIO_HOP_FRAMES;  // 300 windows in
  const std::size_t query_samples = 5 * VESK_AUDIO_SAMPLE_RATE;

  const vesk_audio::Signature sig = vesk_audio::signature(query, query_samples, 1);
  std::printf("query: %" PRIu32 " windows, %zu peaks\n", sig.windows, sig.peaks.size());

  const vesk_audio::MatchResult result = index.match(query, query_samples, 1);
  for (const vesk_audio::Match& m : result.rows)
    std::printf("reference %" PRIu32 ": score %" PRIu32 " of %" PRIu32 " votes, the query starts %.2f s in\n", m.id,
                m.score, m.votes, m.seconds());
  return result.best() ? 0 : 1;
} catch (const std::exception& e) {  // std::invalid_argument or vesk_audio::error
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
