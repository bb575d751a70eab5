// SPDX-License-Identifier: MIT
/* Fingerprints a generated five-second clip and prints its signature header. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "vesk_audio/vesk_audio.h"

static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

int main(void) {
  const size_t frames = 5 * 44100;
  uint8_t *pcm = malloc(frames * 4);
  uint8_t *sig = NULL;
  size_t sig_len = 0, i;
  if (pcm == NULL) return 1;

  /* Two tones whose pitches step every half second. */
  for (i = 0; i < frames; ++i) {
    const double t = (double)i / 44100.0;
    const double step = floor(t * 2.0);
    const double x = 0.4 * sin(2.0 * 3.141592653589793 * (220.0 + 110.0 * step) * t) +
                     0.3 * sin(2.0 * 3.141592653589793 * (1760.0 - 90.0 * step) * t);
    const uint32_t v = (uint32_t)(int32_t)(x * 2147483647.0);
    pcm[4 * i] = (uint8_t)v;
    pcm[4 * i + 1] = (uint8_t)(v >> 8);
    pcm[4 * i + 2] = (uint8_t)(v >> 16);
    pcm[4 * i + 3] = (uint8_t)(v >> 24);
  }

  if (vesk_audio_signature_pcm(pcm, frames * 4, 1, &sig, &sig_len) != VESK_AUDIO_OK) {
    fprintf(stderr, "signature failed\n");
    free(pcm);
    return 1;
  }
  printf("clip: %zu frames at 44100 Hz, mono\n", frames);
  printf("signature stream: %zu bytes\n", sig_len);
  printf("  windows:         %u\n", be32(sig));
  printf("  peaks:           %u\n", be32(sig + 4));
  printf("  first-band mask: 0x%08x%08x\n", be32(sig + 8), be32(sig + 12));
  for (i = 0; i < 5 && 16 + 6 * i + 6 <= sig_len; ++i) {
    const uint8_t *p = sig + 16 + 6 * i;
    printf("  peak %zu: window %u, band %u\n", i, be32(p), (unsigned)(p[4] << 8 | p[5]));
  }
  vesk_audio_free(sig, sig_len);
  free(pcm);
  return 0;
}
