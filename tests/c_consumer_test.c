// SPDX-License-Identifier: MIT
/* Uses the public headers from plain C99 and calls the library: fingerprint,
 * decode, index and identify, reading every stream with the stream readers.
 * Written without casts so that it also compiles as C++ with C-style casts
 * warned about (c_consumer_test.cpp). */
#include <stdio.h>
#include <string.h>

#include "vesk_audio/vesk_audio.h"
#include "vesk_audio/vesk_audio_streams.h"

// Failed checks are only counted here and main turns a nonzero total into exit status 1, so one
// failure does not hide the results of later checks.
static int failures = 0;
// The condition is evaluated exactly once and often contains the library call under test, so this
// macro must never be compiled out the way assert can be. The do/while wrapper makes it a single
// statement.
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Every shorter prefix of a stream is refused by its header reader. */
static void check_prefixes_refused(const uint8_t *buf, size_t len, char kind) {
  size_t n;
  for (n = 0; n < len; ++n) {
    // Reset for each length: an unknown kind leaves 0, which fails the check below instead of
    // passing unnoticed.
    int32_t r = 0;
    if (kind == 's') r = vesk_audio_signature_info(buf, n, NULL, NULL, NULL);
    if (kind == 'd') r = vesk_audio_decode_info(buf, n, NULL, NULL, NULL, NULL, NULL);
    if (kind == 'm') r = vesk_audio_match_info(buf, n, NULL, NULL, NULL);
    CHECK(r == VESK_AUDIO_INVALID_ARGUMENT);
  }
}

// Needs mono PCM of at least 4096 samples; with fewer, the unsigned subtraction in the expected
// window count would wrap.
static void test_signature(const uint8_t *pcm, size_t pcm_len) {
  uint8_t *sig = NULL;
  size_t sig_len = 0, i;
  uint32_t windows = 0, peaks = 0, w = 0, prev_w = 0;
  uint16_t b = 0, prev_b = 0;
  uint64_t mask = 0, seen = 0;

  CHECK(vesk_audio_signature_pcm(pcm, pcm_len, 1, &sig, &sig_len) == VESK_AUDIO_OK);
  CHECK(vesk_audio_signature_info(sig, sig_len, &windows, &peaks, &mask) == VESK_AUDIO_OK);
  // Four bytes per sample, 4096 samples per window, a new window every 2048. The 16384-byte square
  // wave gives 0 / 2048 + 1 = 1; a voice clip of 122880 samples gives 118784 / 2048 + 1 = 59.
  CHECK(windows == (pcm_len / 4 - 4096) / 2048 + 1);
  CHECK(peaks > 0);
  for (i = 0; i < peaks; ++i) {
    CHECK(vesk_audio_signature_peak(sig, sig_len, i, &w, &b) == VESK_AUDIO_OK);
    CHECK(w < windows && b < VESK_AUDIO_BANDS);
    // Peaks ascend strictly by window, then by band, so a duplicate fails too.
    CHECK(i == 0 || w > prev_w || (w == prev_w && b > prev_b));
    // Only the first peak of a window, its lowest band, sets a mask bit. Peaks (0,3), (0,9), (1,5)
    // give bits 3 and 5 but not 9. The 64-bit constant keeps shifts beyond 31 defined.
    if (i == 0 || w != prev_w) seen |= UINT64_C(1) << b;
    prev_w = w;
    prev_b = b;
  }
  CHECK(seen == mask);
  CHECK(vesk_audio_signature_check(sig, sig_len) == VESK_AUDIO_OK);
  CHECK(vesk_audio_signature_peak(sig, sig_len, peaks, &w, &b) == VESK_AUDIO_INVALID_ARGUMENT);
  check_prefixes_refused(sig, sig_len, 's');
  vesk_audio_free(sig, sig_len);
}

static void test_decode(void) {
  /* 44100 Hz, stereo, 16-bit, 3 frames: 1, -2, 300, -32768, 32767, 0. */
  /* clang-format off */
  static const uint8_t wav[] = {
      'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E',
      'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0,
      'd', 'a', 't', 'a', 12, 0, 0, 0, 1, 0, 0xFE, 0xFF, 0x2C, 0x01, 0x00, 0x80, 0xFF, 0x7F, 0, 0};
  /* clang-format on */
  static const int32_t want[] = {1, -2, 300, -32768, 32767, 0};
  uint8_t *out = NULL;
  size_t out_len = 0, bytes = 0, i;
  uint32_t rate = 0, frames = 0, samples = 0;
  uint16_t channels = 0, bits = 0;
  const uint8_t *first = NULL;
  int32_t all[6], v = 0;

  CHECK(vesk_audio_decode_wav(wav, sizeof wav, &out, &out_len) == VESK_AUDIO_OK);
  CHECK(vesk_audio_decode_info(out, out_len, &rate, &channels, &bits, &frames, &samples) == VESK_AUDIO_OK);
  // 12 data bytes at 2 bytes each are 6 samples, and 2 channels make that 3 frames.
  CHECK(rate == 44100 && channels == 2 && bits == 16 && frames == 3 && samples == 6);
  CHECK(vesk_audio_decode_samples(out, out_len, &first, &bytes) == VESK_AUDIO_OK);
  // The samples follow a 16-byte header, 6 of 4 bytes each. The pointer leads into the stream's
  // own buffer, so it must not be used after the free below.
  CHECK(first == out + 16 && bytes == 24);
  CHECK(vesk_audio_pcm_to_samples(first, bytes, all, 6) == VESK_AUDIO_OK);
  for (i = 0; i < 6; ++i) {
    CHECK(all[i] == want[i]);
    CHECK(vesk_audio_decode_sample(out, out_len, i, &v) == VESK_AUDIO_OK && v == want[i]);
  }
  CHECK(vesk_audio_decode_sample(out, out_len, 6, &v) == VESK_AUDIO_INVALID_ARGUMENT);
  check_prefixes_refused(out, out_len, 'd');
  vesk_audio_free(out, out_len);
}

// Both references must share ref_len and hold at least 30 * 2048 samples, because the query is cut
// from the middle of ref1 and not copied.
static void test_identify(const uint8_t *ref0, const uint8_t *ref1, size_t ref_len) {
  /* The query: 20 windows of reference 1, from window 10 on. */
  const uint8_t *query = ref1 + 4 * 2048 * 10;
  const size_t query_len = 4 * 2048 * 20;
  IndexBuilder *index = vesk_audio_index_new();
  uint8_t *out = NULL;
  size_t out_len = 0;
  // id starts at a value no reference has here, so the check for 1 proves that the reader wrote
  // it.
  uint32_t query_windows = 0, query_peaks = 0, rows = 0, id = 9, score = 0, votes = 0;
  int64_t offset = 0;
  double seconds = 0;

  CHECK(index != NULL);
  CHECK(vesk_audio_index_add(index, ref0, ref_len, 1) == VESK_AUDIO_OK);
  CHECK(vesk_audio_index_add(index, ref1, ref_len, 1) == VESK_AUDIO_OK);
  CHECK(vesk_audio_match(index, query, query_len, 1, &out, &out_len) == VESK_AUDIO_OK);
  CHECK(vesk_audio_match_info(out, out_len, &query_windows, &query_peaks, &rows) == VESK_AUDIO_OK);
  // The query's 40960 samples give (40960 - 4096) / 2048 + 1 = 19 full windows.
  CHECK(query_windows == 19 && query_peaks > 0 && rows >= 1);
  CHECK(vesk_audio_match_row(out, out_len, 0, &id, &offset, &score, &votes) == VESK_AUDIO_OK);
  // Ids follow the order of adding from 0, so ref1 is 1. Query window 0 lies on reference window
  // 10, and the offset is query minus reference: -10.
  CHECK(id == 1 && offset == -10 && score > 0 && votes >= score);
  CHECK(vesk_audio_offset_seconds(offset, &seconds) == VESK_AUDIO_OK);
  // The sign flips: offset -10 becomes 10 * 2048 = 20480 samples into the reference, about 0.46 s.
  CHECK(seconds == 20480.0 / 44100.0);
  CHECK(vesk_audio_match_row(out, out_len, rows, &id, &offset, &score, &votes) == VESK_AUDIO_INVALID_ARGUMENT);
  check_prefixes_refused(out, out_len, 'm');
  vesk_audio_free(out, out_len);
  vesk_audio_index_free(index);
}

int main(void) {
  static int32_t samples[4096];
  static uint8_t pcm[4096 * 4];
  uint8_t *out = NULL, *ref0 = NULL, *ref1 = NULL;
  size_t out_len = 0, ref0_len = 0, ref1_len = 0;
  size_t i;

  CHECK(vesk_audio_signature_pcm(NULL, 0, 1, &out, &out_len) == VESK_AUDIO_INVALID_ARGUMENT);
  // A refused call must leave both outputs at their initial values.
  CHECK(out == NULL && out_len == 0);

  /* An alternating full-scale square wave: one window. */
  for (i = 0; i < 4096; ++i) samples[i] = (i / 8) % 2 ? INT32_MAX : INT32_MIN;
  CHECK(vesk_audio_samples_to_pcm(samples, 4096, pcm, sizeof pcm) == VESK_AUDIO_OK);
  test_signature(pcm, sizeof pcm);

  CHECK(vesk_audio_voices_pcm(1, 2048 * 60, &ref0, &ref0_len) == VESK_AUDIO_OK);
  CHECK(vesk_audio_voices_pcm(2, 2048 * 60, &ref1, &ref1_len) == VESK_AUDIO_OK);
  // A failed voices call leaves its pointer null, and test_identify takes one length for both
  // clips.
  if (ref0 != NULL && ref1 != NULL && ref0_len == ref1_len) {
    test_signature(ref1, ref1_len);
    test_identify(ref0, ref1, ref0_len);
  }
  vesk_audio_free(ref0, ref0_len);
  vesk_audio_free(ref1, ref1_len);

  test_decode();

  if (failures != 0) return 1;
  puts("c consumer: ok");
  return 0;
}
