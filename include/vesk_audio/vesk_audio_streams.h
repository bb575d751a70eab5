// SPDX-License-Identifier: MIT
/*
 * vesk_audio_streams.h: readers for the byte streams that vesk_audio hands
 * out, so that callers never parse the big-endian layouts themselves.
 *
 * Header-only C99 (also valid C++); every function is static inline and adds
 * no symbol to the library. Each reader takes the stream's address and its
 * exact length as the library stored them, checks that the stream is long
 * enough and consistent with its own counts before reading anything, and
 * returns 0 with the fields written, or -1 (VESK_AUDIO_INVALID_ARGUMENT)
 * with nothing written. Any output pointer may be null to skip that field.
 * The readers keep no state and may run on any thread at once.
 *
 * Streams:
 *   signature stream (vesk_audio_signature_pcm, vesk_audio_signature_wav):
 *     u32 window count, u32 peak count n, u64 first-band mask, then n peaks
 *     of u32 window and u16 band; 16 + 6n bytes.
 *   decoded-audio stream (vesk_audio_decode_wav): u32 sample rate,
 *     u16 channels, u16 bits per sample, u32 frame count, u32 sample count,
 *     then the samples as 4-byte little-endian signed integers.
 *   match stream (vesk_audio_match): u32 query window count, u32 query peak
 *     count, u32 row count n, then n rows of u32 id, i64 offset, u32 score,
 *     u32 votes; 12 + 20n bytes.
 *   PCM bytes (the input of the PCM functions, the output of
 *     vesk_audio_voices_pcm, the sample area of the decoded-audio stream):
 *     4-byte little-endian signed samples, interleaved.
 *
 * Example:
 *
 *     uint32_t windows, peaks, i, window;
 *     uint16_t band;
 *     if (vesk_audio_signature_info(sig, sig_len, &windows, &peaks, NULL) == 0)
 *         for (i = 0; i < peaks; ++i)
 *             if (vesk_audio_signature_peak(sig, sig_len, i, &window, &band) == 0)
 *                 printf("%u %u\n", window, band);
 */
#ifndef VESK_AUDIO_VESK_AUDIO_STREAMS_H
#define VESK_AUDIO_VESK_AUDIO_STREAMS_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_audio/vesk_audio.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Sizes of the stream parts, in bytes. */
#define VESK_AUDIO_SIGNATURE_HEADER_SIZE 16
#define VESK_AUDIO_SIGNATURE_PEAK_SIZE 6
#define VESK_AUDIO_DECODE_HEADER_SIZE 16
#define VESK_AUDIO_SAMPLE_SIZE 4
#define VESK_AUDIO_MATCH_HEADER_SIZE 12
#define VESK_AUDIO_MATCH_ROW_SIZE 20

/** The fixed analysis constants: input rate, window step, band count. */
#define VESK_AUDIO_SAMPLE_RATE 44100
#define VESK_AUDIO_HOP_FRAMES 2048
#define VESK_AUDIO_BANDS 59

/* Internal: a cast that C++ sees as static_cast, so that the header also
 * compiles cleanly where C-style casts are warned about. */
#ifdef __cplusplus
#  define VESK_AUDIO_DETAIL_CAST(T, x) static_cast<T>(x)
#else
#  define VESK_AUDIO_DETAIL_CAST(T, x) ((T)(x))
#endif

/* Internal: big- and little-endian loads, and two's-complement conversions
 * that stay clear of implementation-defined casts. */
static inline uint32_t vesk_audio_detail_be32(const uint8_t *p) {
  return VESK_AUDIO_DETAIL_CAST(uint32_t, p[0]) << 24 | VESK_AUDIO_DETAIL_CAST(uint32_t, p[1]) << 16 |
         VESK_AUDIO_DETAIL_CAST(uint32_t, p[2]) << 8 | VESK_AUDIO_DETAIL_CAST(uint32_t, p[3]);
}

static inline uint16_t vesk_audio_detail_be16(const uint8_t *p) {
  return VESK_AUDIO_DETAIL_CAST(uint16_t, VESK_AUDIO_DETAIL_CAST(unsigned, p[0]) << 8 | p[1]);
}

static inline uint64_t vesk_audio_detail_be64(const uint8_t *p) {
  return VESK_AUDIO_DETAIL_CAST(uint64_t, vesk_audio_detail_be32(p)) << 32 | vesk_audio_detail_be32(p + 4);
}

static inline int32_t vesk_audio_detail_i32(uint32_t v) {
  if (v <= VESK_AUDIO_DETAIL_CAST(uint32_t, INT32_MAX)) return VESK_AUDIO_DETAIL_CAST(int32_t, v);
  return VESK_AUDIO_DETAIL_CAST(int32_t, v - VESK_AUDIO_DETAIL_CAST(uint32_t, INT32_MAX) - 1u) - INT32_MAX - 1;
}

static inline int64_t vesk_audio_detail_i64(uint64_t v) {
  if (v <= VESK_AUDIO_DETAIL_CAST(uint64_t, INT64_MAX)) return VESK_AUDIO_DETAIL_CAST(int64_t, v);
  return VESK_AUDIO_DETAIL_CAST(int64_t, v - VESK_AUDIO_DETAIL_CAST(uint64_t, INT64_MAX) - 1u) - INT64_MAX - 1;
}

static inline int32_t vesk_audio_detail_le32(const uint8_t *p) {
  return vesk_audio_detail_i32(VESK_AUDIO_DETAIL_CAST(uint32_t, p[0]) | VESK_AUDIO_DETAIL_CAST(uint32_t, p[1]) << 8 |
                               VESK_AUDIO_DETAIL_CAST(uint32_t, p[2]) << 16 |
                               VESK_AUDIO_DETAIL_CAST(uint32_t, p[3]) << 24);
}

/* The largest offset magnitude: the difference of two 32-bit window numbers. */
#define VESK_AUDIO_DETAIL_MAX_OFFSET VESK_AUDIO_DETAIL_CAST(int64_t, UINT32_MAX)

/* ---- Signature stream ------------------------------------------------- */

/**
 * Reads the header of a signature stream.
 *
 * @param[in]  buf      the stream; not null.
 * @param[in]  len      its length; must be exactly 16 + 6 * (peak count).
 * @param[out] windows  analysis window count of the clip.
 * @param[out] peaks    peak count.
 * @param[out] mask     first-band mask: for every window with peaks, the bit
 *                      of its lowest band.
 * @return 0, or -1 for a null buf or a length that does not match the count.
 */
static inline int32_t vesk_audio_signature_info(const uint8_t *buf, size_t len, uint32_t *windows, uint32_t *peaks,
                                                uint64_t *mask) {
  uint32_t n;
  if (!buf || len < VESK_AUDIO_SIGNATURE_HEADER_SIZE) return VESK_AUDIO_INVALID_ARGUMENT;
  n = vesk_audio_detail_be32(buf + 4);
  /* Compared by division so that a huge count cannot wrap the product. */
  if ((len - VESK_AUDIO_SIGNATURE_HEADER_SIZE) % VESK_AUDIO_SIGNATURE_PEAK_SIZE != 0 ||
      (len - VESK_AUDIO_SIGNATURE_HEADER_SIZE) / VESK_AUDIO_SIGNATURE_PEAK_SIZE != n)
    return VESK_AUDIO_INVALID_ARGUMENT;
  if (windows) *windows = vesk_audio_detail_be32(buf);
  if (peaks) *peaks = n;
  if (mask) *mask = vesk_audio_detail_be64(buf + 8);
  return VESK_AUDIO_OK;
}

/**
 * Reads peak `i` (0-based, in stream order: ascending by window, then band).
 *
 * @param[out] window  the peak's analysis window, below the window count.
 * @param[out] band    the peak's band, 0..58.
 * @return 0, or -1 when the header check of vesk_audio_signature_info fails,
 *         `i` is not below the peak count, or the peak's band or window is
 *         out of range.
 */
static inline int32_t vesk_audio_signature_peak(const uint8_t *buf, size_t len, size_t i, uint32_t *window,
                                                uint16_t *band) {
  uint32_t windows, peaks, w;
  uint16_t b;
  uint64_t mask;
  const uint8_t *p;
  if (vesk_audio_signature_info(buf, len, &windows, &peaks, &mask) != VESK_AUDIO_OK || i >= peaks)
    return VESK_AUDIO_INVALID_ARGUMENT;
  p = buf + VESK_AUDIO_SIGNATURE_HEADER_SIZE + VESK_AUDIO_SIGNATURE_PEAK_SIZE * i;
  w = vesk_audio_detail_be32(p);
  b = vesk_audio_detail_be16(p + 4);
  if (w >= windows || b >= VESK_AUDIO_BANDS) return VESK_AUDIO_INVALID_ARGUMENT;
  if (window) *window = w;
  if (band) *band = b;
  return VESK_AUDIO_OK;
}

/**
 * Checks a whole signature stream, for example one read back from storage:
 * the header as in vesk_audio_signature_info, every peak as in
 * vesk_audio_signature_peak, the peaks strictly ascending and the mask equal
 * to the one their lowest bands give. Takes time in the number of peaks.
 *
 * @return 0 for a stream the library could have written, otherwise -1.
 */
static inline int32_t vesk_audio_signature_check(const uint8_t *buf, size_t len) {
  uint32_t windows, peaks, i, w = 0, prev_w = 0;
  uint16_t b = 0, prev_b = 0;
  uint64_t mask, seen = 0;
  if (vesk_audio_signature_info(buf, len, &windows, &peaks, &mask) != VESK_AUDIO_OK) return VESK_AUDIO_INVALID_ARGUMENT;
  for (i = 0; i < peaks; ++i) {
    if (vesk_audio_signature_peak(buf, len, i, &w, &b) != VESK_AUDIO_OK) return VESK_AUDIO_INVALID_ARGUMENT;
    if (i > 0 && (w < prev_w || (w == prev_w && b <= prev_b))) return VESK_AUDIO_INVALID_ARGUMENT;
    if (i == 0 || w != prev_w) seen |= VESK_AUDIO_DETAIL_CAST(uint64_t, 1) << b;
    prev_w = w;
    prev_b = b;
  }
  return seen == mask ? VESK_AUDIO_OK : VESK_AUDIO_INVALID_ARGUMENT;
}

/* ---- PCM bytes --------------------------------------------------------- */

/**
 * Reads sample `i` of PCM bytes (4-byte little-endian signed samples).
 *
 * @param[in] pcm  the bytes; not null.
 * @param[in] len  their length; a multiple of 4.
 * @return 0, or -1 for a null pcm, a length that is not a multiple of 4 or
 *         an `i` not below len / 4.
 */
static inline int32_t vesk_audio_pcm_sample(const uint8_t *pcm, size_t len, size_t i, int32_t *value) {
  const uint8_t *p;
  if (!pcm || len % VESK_AUDIO_SAMPLE_SIZE != 0 || i >= len / VESK_AUDIO_SAMPLE_SIZE)
    return VESK_AUDIO_INVALID_ARGUMENT;
  p = pcm + VESK_AUDIO_SAMPLE_SIZE * i;
  if (value) *value = vesk_audio_detail_le32(p);
  return VESK_AUDIO_OK;
}

/**
 * Converts PCM bytes into `count` samples; `len` must be exactly 4 * count.
 *
 * @param[out] samples  room for `count` samples; not null unless count is 0.
 * @return 0, or -1 for a null pointer or a length other than 4 * count.
 */
static inline int32_t vesk_audio_pcm_to_samples(const uint8_t *pcm, size_t len, int32_t *samples, size_t count) {
  size_t i;
  if (!pcm || (!samples && count != 0) || len % VESK_AUDIO_SAMPLE_SIZE != 0 || len / VESK_AUDIO_SAMPLE_SIZE != count)
    return VESK_AUDIO_INVALID_ARGUMENT;
  for (i = 0; i < count; ++i) {
    const uint8_t *p = pcm + VESK_AUDIO_SAMPLE_SIZE * i;
    samples[i] = vesk_audio_detail_le32(p);
  }
  return VESK_AUDIO_OK;
}

/**
 * Writes `count` samples as PCM bytes; `len` must be exactly 4 * count.
 *
 * @param[out] pcm  room for `len` bytes; not null.
 * @return 0, or -1 for a null pointer or a length other than 4 * count.
 */
static inline int32_t vesk_audio_samples_to_pcm(const int32_t *samples, size_t count, uint8_t *pcm, size_t len) {
  size_t i;
  if (!pcm || (!samples && count != 0) || len % VESK_AUDIO_SAMPLE_SIZE != 0 || len / VESK_AUDIO_SAMPLE_SIZE != count)
    return VESK_AUDIO_INVALID_ARGUMENT;
  for (i = 0; i < count; ++i) {
    const uint32_t v = VESK_AUDIO_DETAIL_CAST(uint32_t, samples[i]);
    uint8_t *p = pcm + VESK_AUDIO_SAMPLE_SIZE * i;
    p[0] = VESK_AUDIO_DETAIL_CAST(uint8_t, v);
    p[1] = VESK_AUDIO_DETAIL_CAST(uint8_t, v >> 8);
    p[2] = VESK_AUDIO_DETAIL_CAST(uint8_t, v >> 16);
    p[3] = VESK_AUDIO_DETAIL_CAST(uint8_t, v >> 24);
  }
  return VESK_AUDIO_OK;
}

/* ---- Decoded-audio stream --------------------------------------------- */

/**
 * Reads the header of a decoded-audio stream.
 *
 * @param[out] sample_rate      the file's sample rate in Hz, not 0.
 * @param[out] channels         interleaved channels, at least 1.
 * @param[out] bits_per_sample  as stored in the file: 8, 16, 24, 32 or 64.
 *                              Samples of 8, 16 and 24 bits keep that scale;
 *                              32 and 64 span the full 32-bit range.
 * @param[out] frames           frame count (samples / channels).
 * @param[out] samples          sample count.
 * @return 0, or -1 for a null buf, a length other than 16 + 4 * samples, or
 *         header fields that contradict each other.
 */
static inline int32_t vesk_audio_decode_info(const uint8_t *buf, size_t len, uint32_t *sample_rate, uint16_t *channels,
                                             uint16_t *bits_per_sample, uint32_t *frames, uint32_t *samples) {
  uint32_t rate, f, n;
  uint16_t ch, bits;
  if (!buf || len < VESK_AUDIO_DECODE_HEADER_SIZE) return VESK_AUDIO_INVALID_ARGUMENT;
  rate = vesk_audio_detail_be32(buf);
  ch = vesk_audio_detail_be16(buf + 4);
  bits = vesk_audio_detail_be16(buf + 6);
  f = vesk_audio_detail_be32(buf + 8);
  n = vesk_audio_detail_be32(buf + 12);
  if (rate == 0 || ch == 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64) ||
      VESK_AUDIO_DETAIL_CAST(uint64_t, f) * ch != n)
    return VESK_AUDIO_INVALID_ARGUMENT;
  if ((len - VESK_AUDIO_DECODE_HEADER_SIZE) % VESK_AUDIO_SAMPLE_SIZE != 0 ||
      (len - VESK_AUDIO_DECODE_HEADER_SIZE) / VESK_AUDIO_SAMPLE_SIZE != n)
    return VESK_AUDIO_INVALID_ARGUMENT;
  if (sample_rate) *sample_rate = rate;
  if (channels) *channels = ch;
  if (bits_per_sample) *bits_per_sample = bits;
  if (frames) *frames = f;
  if (samples) *samples = n;
  return VESK_AUDIO_OK;
}

/**
 * Finds the sample area of a decoded-audio stream: PCM bytes that can be
 * passed straight to the PCM functions with the stream's channel count, or
 * read with vesk_audio_pcm_sample / vesk_audio_pcm_to_samples.
 *
 * @param[out] first  address of the first sample's first byte (any
 *                    alignment; with no samples, the end of the header).
 * @param[out] bytes  length of the sample area, 4 * sample count.
 * @return 0, or -1 when the header check of vesk_audio_decode_info fails.
 */
static inline int32_t vesk_audio_decode_samples(const uint8_t *buf, size_t len, const uint8_t **first, size_t *bytes) {
  uint32_t rate, frames, samples;
  uint16_t channels, bits;
  if (vesk_audio_decode_info(buf, len, &rate, &channels, &bits, &frames, &samples) != VESK_AUDIO_OK)
    return VESK_AUDIO_INVALID_ARGUMENT;
  if (first) *first = buf + VESK_AUDIO_DECODE_HEADER_SIZE;
  if (bytes) *bytes = len - VESK_AUDIO_DECODE_HEADER_SIZE;
  return VESK_AUDIO_OK;
}

/**
 * Reads sample `i` (0-based, interleaved order) of a decoded-audio stream.
 * Checks the header on every call; for many samples take the area once with
 * vesk_audio_decode_samples.
 *
 * @return 0, or -1 when the header check fails or `i` is not below the
 *         sample count.
 */
static inline int32_t vesk_audio_decode_sample(const uint8_t *buf, size_t len, size_t i, int32_t *value) {
  const uint8_t *first;
  size_t bytes;
  if (vesk_audio_decode_samples(buf, len, &first, &bytes) != VESK_AUDIO_OK) return VESK_AUDIO_INVALID_ARGUMENT;
  return vesk_audio_pcm_sample(first, bytes, i, value);
}

/* ---- Match stream ------------------------------------------------------ */

/**
 * Reads the header of a match stream.
 *
 * @param[out] query_windows  analysis window count of the query.
 * @param[out] query_peaks    peak count of the query.
 * @param[out] rows           number of ranked references.
 * @return 0, or -1 for a null buf or a length other than 12 + 20 * rows.
 */
static inline int32_t vesk_audio_match_info(const uint8_t *buf, size_t len, uint32_t *query_windows,
                                            uint32_t *query_peaks, uint32_t *rows) {
  uint32_t n;
  if (!buf || len < VESK_AUDIO_MATCH_HEADER_SIZE) return VESK_AUDIO_INVALID_ARGUMENT;
  n = vesk_audio_detail_be32(buf + 8);
  if ((len - VESK_AUDIO_MATCH_HEADER_SIZE) % VESK_AUDIO_MATCH_ROW_SIZE != 0 ||
      (len - VESK_AUDIO_MATCH_HEADER_SIZE) / VESK_AUDIO_MATCH_ROW_SIZE != n)
    return VESK_AUDIO_INVALID_ARGUMENT;
  if (query_windows) *query_windows = vesk_audio_detail_be32(buf);
  if (query_peaks) *query_peaks = vesk_audio_detail_be32(buf + 4);
  if (rows) *rows = n;
  return VESK_AUDIO_OK;
}

/**
 * Reads row `i` (0-based, in ranking order: score descending, then id) of a
 * match stream.
 *
 * @param[out] id      the reference's id (the number of clips added before
 *                     it).
 * @param[out] offset  query window minus reference window at the best vote;
 *                     see vesk_audio_offset_seconds.
 * @param[out] score   votes at the offset and its two neighbours.
 * @param[out] votes   all votes the reference got.
 * @return 0, or -1 when the header check of vesk_audio_match_info fails, `i`
 *         is not below the row count, or the offset is larger than any
 *         difference of two 32-bit window numbers.
 */
static inline int32_t vesk_audio_match_row(const uint8_t *buf, size_t len, size_t i, uint32_t *id, int64_t *offset,
                                           uint32_t *score, uint32_t *votes) {
  uint32_t query_windows, query_peaks, rows;
  int64_t off;
  const uint8_t *p;
  if (vesk_audio_match_info(buf, len, &query_windows, &query_peaks, &rows) != VESK_AUDIO_OK || i >= rows)
    return VESK_AUDIO_INVALID_ARGUMENT;
  p = buf + VESK_AUDIO_MATCH_HEADER_SIZE + VESK_AUDIO_MATCH_ROW_SIZE * i;
  off = vesk_audio_detail_i64(vesk_audio_detail_be64(p + 4));
  if (off > VESK_AUDIO_DETAIL_MAX_OFFSET || off < -VESK_AUDIO_DETAIL_MAX_OFFSET) return VESK_AUDIO_INVALID_ARGUMENT;
  if (id) *id = vesk_audio_detail_be32(p);
  if (offset) *offset = off;
  if (score) *score = vesk_audio_detail_be32(p + 12);
  if (votes) *votes = vesk_audio_detail_be32(p + 16);
  return VESK_AUDIO_OK;
}

/**
 * Converts a match offset into the time, in seconds, at which the query
 * starts in the reference: -offset * 2048 / 44100. A query cut k windows
 * into a reference matches at offset -k, so this gives k * 2048 / 44100;
 * a negative result means the query starts before the reference. The
 * product is exact in 64 bits and the one division is correctly rounded,
 * so equal offsets give equal seconds everywhere.
 *
 * @return 0, or -1 for a null seconds or an offset beyond +-(2^32 - 1),
 *         which no match row holds.
 */
static inline int32_t vesk_audio_offset_seconds(int64_t offset, double *seconds) {
  if (!seconds || offset > VESK_AUDIO_DETAIL_MAX_OFFSET || offset < -VESK_AUDIO_DETAIL_MAX_OFFSET)
    return VESK_AUDIO_INVALID_ARGUMENT;
  *seconds = VESK_AUDIO_DETAIL_CAST(double, -offset *VESK_AUDIO_HOP_FRAMES) /
             VESK_AUDIO_DETAIL_CAST(double, VESK_AUDIO_SAMPLE_RATE);
  return VESK_AUDIO_OK;
}

#ifdef __cplusplus
}
#endif

#endif /* VESK_AUDIO_VESK_AUDIO_STREAMS_H */
