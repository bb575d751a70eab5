// SPDX-License-Identifier: MIT
/* Indexes three synthesised clips, then identifies five seconds cut out of
 * one of them: which clip, and where in it the cut starts. */
#include <inttypes.h>
#include <stdio.h>

#include <vesk_audio/vesk_audio.h>
#include <vesk_audio/vesk_audio_streams.h>

#define CLIPS 3

int main(void) {
  const size_t clip_samples = 20 * VESK_AUDIO_SAMPLE_RATE; /* 20 s, mono */
  const size_t query_at = 300 * VESK_AUDIO_HOP_FRAMES;     /* 300 windows in */
  const size_t query_bytes = 4 * 5 * VESK_AUDIO_SAMPLE_RATE;
  IndexBuilder *index = vesk_audio_index_new();
  uint8_t *clip[CLIPS] = {NULL}, *sig = NULL, *match = NULL;
  const uint8_t *query;
  size_t clip_len[CLIPS] = {0}, sig_len = 0, match_len = 0, i;
  uint32_t windows, peaks, rows = 0, window, id, score, votes;
  uint16_t band;
  int64_t offset;
  double seconds;

  if (index == NULL) return 1;
  for (i = 0; i < CLIPS; ++i) {
    if (vesk_audio_voices_pcm(100 + i, clip_samples, &clip[i], &clip_len[i]) != VESK_AUDIO_OK ||
        vesk_audio_index_add(index, clip[i], clip_len[i], 1) != VESK_AUDIO_OK)
      goto done;
  }
  query = clip[1] + 4 * query_at;

  /* The query's fingerprint: its window and peak counts, its first peaks. */
  if (vesk_audio_signature_pcm(query, query_bytes, 1, &sig, &sig_len) != VESK_AUDIO_OK ||
      vesk_audio_signature_info(sig, sig_len, &windows, &peaks, NULL) != VESK_AUDIO_OK)
    goto done;
  printf("query: %" PRIu32 " windows, %" PRIu32 " peaks\n", windows, peaks);
  for (i = 0; i < 3 && vesk_audio_signature_peak(sig, sig_len, i, &window, &band) == VESK_AUDIO_OK; ++i)
    printf("  peak in window %" PRIu32 ", band %u\n", window, band);

  /* The references ranked for the query. */
  if (vesk_audio_match(index, query, query_bytes, 1, &match, &match_len) != VESK_AUDIO_OK ||
      vesk_audio_match_info(match, match_len, NULL, NULL, &rows) != VESK_AUDIO_OK)
    goto done;
  for (i = 0; i < rows; ++i) {
    if (vesk_audio_match_row(match, match_len, i, &id, &offset, &score, &votes) != VESK_AUDIO_OK ||
        vesk_audio_offset_seconds(offset, &seconds) != VESK_AUDIO_OK)
      break;
    printf("reference %" PRIu32 ": score %" PRIu32 " of %" PRIu32 " votes, the query starts %.2f s in\n", id, score,
           votes, seconds);
  }

done:
  vesk_audio_free(match, match_len);
  vesk_audio_free(sig, sig_len);
  for (i = 0; i < CLIPS; ++i) vesk_audio_free(clip[i], clip_len[i]);
  vesk_audio_index_free(index);
  return rows > 0 ? 0 : 1;
}
