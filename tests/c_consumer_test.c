// SPDX-License-Identifier: MIT
/* Uses the public header from plain C99 and calls the library. */
#include <stdio.h>
#include <string.h>

#include "vesk_audio/vesk_audio.h"

static int failures = 0;
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

int main(void) {
  static uint8_t pcm[4096 * 4];
  uint8_t *out = NULL;
  size_t out_len = 0;
  size_t i;

  CHECK(vesk_audio_signature_pcm(NULL, 0, 1, &out, &out_len) == VESK_AUDIO_INVALID_ARGUMENT);
  CHECK(out == NULL && out_len == 0);

  /* An alternating full-scale square wave: one window. */
  for (i = 0; i < 4096; ++i) {
    const uint32_t v = (i / 8) % 2 ? 0x7FFFFFFFu : 0x80000000u;
    pcm[4 * i] = (uint8_t)v;
    pcm[4 * i + 1] = (uint8_t)(v >> 8);
    pcm[4 * i + 2] = (uint8_t)(v >> 16);
    pcm[4 * i + 3] = (uint8_t)(v >> 24);
  }
  CHECK(vesk_audio_signature_pcm(pcm, sizeof pcm, 1, &out, &out_len) == VESK_AUDIO_OK);
  CHECK(out != NULL && out_len >= 16 && (out_len - 16) % 6 == 0);
  if (out != NULL && out_len >= 16) {
    CHECK(out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 1); /* one window */
  }
  vesk_audio_free(out, out_len);

  if (failures != 0) return 1;
  puts("c consumer: ok");
  return 0;
}
