// SPDX-License-Identifier: MIT
#include <vesk_audio/vesk_audio.h>

int main(void) {
  static const uint8_t pcm[4] = {0, 0, 0, 0};
  uint8_t *out = NULL;
  size_t len = 0;
  if (vesk_audio_signature_pcm(pcm, sizeof pcm, 1, &out, &len) != VESK_AUDIO_OK || len != 16) return 1;
  vesk_audio_free(out, len);
  return 0;
}
