// SPDX-License-Identifier: MIT
#include <vesk_audio/vesk_audio.h>
#include <vesk_audio/vesk_audio_streams.h>

// Exits with 0 only if a single silent sample yields a readable signature without windows or
// peaks.
int main(void) {
  static const uint8_t pcm[4] = {0, 0, 0, 0};
  uint8_t *out = NULL;
  size_t len = 0;
  // Starting at 1 shows that the zeros were written.
  uint32_t windows = 1, peaks = 1;
  int32_t status;
  if (vesk_audio_signature_pcm(pcm, sizeof pcm, 1, &out, &len) != VESK_AUDIO_OK) return 1;
  status = vesk_audio_signature_info(out, len, &windows, &peaks, NULL);
  vesk_audio_free(out, len);
  return status == VESK_AUDIO_OK && windows == 0 && peaks == 0 ? 0 : 1;
}
