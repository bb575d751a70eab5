// SPDX-License-Identifier: MIT
/* Fingerprints a generated five-second clip and prints its signature header. */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "vesk_audio/vesk_audio.h"
#include "vesk_audio/vesk_audio_streams.h"

// Builds a mono clip as 32-bit PCM in memory, hands the whole buffer to the signature call, then
// reads the returned stream back through the info and peak calls. The caller owns both buffers:
// pcm comes from malloc and goes to free, while sig goes back through vesk_audio_free with its
// length.
int main(void) {
  const size_t frames = 5 * 44100;
  uint8_t *pcm = malloc(frames * 4);
  uint8_t *sig = NULL;
  size_t sig_len = 0, i;
  uint32_t windows, peaks, window;
  uint16_t band;
  uint64_t mask;
  if (pcm == NULL) return 1;

  /* Two tones whose pitches step every half second. */
  for (i = 0; i < frames; ++i) {
    // At i = 66150, t is 1.5 and step is 3, so the tones are 550 Hz and 1490 Hz.
    const double t = (double)i / 44100.0;
    const double step = floor(t * 2.0);
    const double x = 0.4 * sin(2.0 * 3.141592653589793 * (220.0 + 110.0 * step) * t) +
                     0.3 * sin(2.0 * 3.141592653589793 * (1760.0 - 90.0 * step) * t);
    // The amplitudes add up to 0.7, so the scaled value stays within int32_t.
    const int32_t v = (int32_t)(x * 2147483647.0);
    vesk_audio_samples_to_pcm(&v, 1, pcm + 4 * i, 4);
  }

  if (vesk_audio_signature_pcm(pcm, frames * 4, 1, &sig, &sig_len) != VESK_AUDIO_OK) {
    fprintf(stderr, "signature failed\n");
    free(pcm);
    return 1;
  }
  printf("clip: %zu frames at 44100 Hz, mono\n", frames);
  printf("signature stream: %zu bytes\n", sig_len);
  if (vesk_audio_signature_info(sig, sig_len, &windows, &peaks, &mask) == VESK_AUDIO_OK) {
    printf("  windows:         %" PRIu32 "\n", windows);
    printf("  peaks:           %" PRIu32 "\n", peaks);
    printf("  first-band mask: 0x%016" PRIx64 "\n", mask);
  }
  for (i = 0; i < 5 && vesk_audio_signature_peak(sig, sig_len, i, &window, &band) == VESK_AUDIO_OK; ++i)
    printf("  peak %zu: window %" PRIu32 ", band %u\n", i, window, band);
  vesk_audio_free(sig, sig_len);
  free(pcm);
  return 0;
}
