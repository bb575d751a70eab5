// SPDX-License-Identifier: MIT
#include <vesk_audio/vesk_audio.hpp>

int main() {
  vesk_audio::Index index;
  const std::vector<std::int32_t> clip = vesk_audio::voices(1, 4 * 4096);
  index.add(clip, 1);
  const vesk_audio::MatchResult result = index.match(clip, 1);
  // The only clip has id 0; its 16384 samples make (16384 - 4096) / 2048 + 1 = 7 windows.
  return result.best() && result.best()->id == 0 && vesk_audio::signature(clip, 1).windows == 7 ? 0 : 1;
}
