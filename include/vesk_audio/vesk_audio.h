// SPDX-License-Identifier: MIT
/*
 * vesk_audio: audio fingerprinting for 44.1 kHz PCM.
 *
 * The library fingerprints PCM clips (peaks of a banded 4096-point spectrum),
 * keeps an in-memory reference index, identifies a query clip and its offset
 * by peak voting, reads WAV files and synthesises a seeded test signal.
 *
 * Conventions shared by every function
 * ------------------------------------
 * Status codes: 0 on success (VESK_AUDIO_OK), -1 for an invalid argument
 * (VESK_AUDIO_INVALID_ARGUMENT: a required pointer is null, `channels` is
 * outside 1..65535, or a PCM byte length is not a multiple of 4), -2 when the
 * arguments passed the checks but the computation failed
 * (VESK_AUDIO_FAILED; the reason is not reported; running out of memory is
 * also reported as -2). No other value is ever returned.
 *
 * PCM input bytes: headerless interleaved samples, 4 bytes each, two's
 * complement, little-endian, taken to be sampled at 44100 Hz. Any alignment.
 * The sample count must be a whole multiple of `channels`, otherwise -2.
 *
 * Output buffers: on success `*out` receives the address of a new buffer and
 * `*out_len` its exact length. The caller owns it and releases it once with
 * vesk_audio_free(*out, *out_len). An empty result is the non-null address 1
 * with length 0 and must not be dereferenced. After any non-zero status
 * `*out` and `*out_len` are left exactly as the caller set them.
 *
 * Result streams use big-endian headers; samples are always 4-byte
 * little-endian.
 *
 * Threads: every function may run on any thread at the same time as any
 * other. The only shared object is an index handle: vesk_audio_index_add and
 * vesk_audio_index_free need sole use of their handle, while several
 * vesk_audio_match calls may share one handle as long as nobody changes it.
 * The library takes no locks; serialising access to a handle is the caller's
 * task.
 *
 * Example:
 *
 *     uint8_t *sig = NULL;
 *     size_t sig_len = 0;
 *     if (vesk_audio_signature_pcm(pcm, pcm_len, 1, &sig, &sig_len) == VESK_AUDIO_OK) {
 *         use(sig, sig_len);
 *         vesk_audio_free(sig, sig_len);
 *     }
 */
#ifndef VESK_AUDIO_VESK_AUDIO_H
#define VESK_AUDIO_VESK_AUDIO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(VESK_AUDIO_BUILDING)
#    define VESK_AUDIO_API __declspec(dllexport)
#  else
#    define VESK_AUDIO_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define VESK_AUDIO_API __attribute__((visibility("default")))
#else
#  define VESK_AUDIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Version of this header; the library built from the same sources has the same. */
#define VESK_AUDIO_VERSION_MAJOR 0
#define VESK_AUDIO_VERSION_MINOR 1
#define VESK_AUDIO_VERSION_PATCH 0

/** Status codes. */
#define VESK_AUDIO_OK 0
#define VESK_AUDIO_INVALID_ARGUMENT (-1)
#define VESK_AUDIO_FAILED (-2)

/** Opaque reference index. Created by vesk_audio_index_new. */
typedef struct IndexBuilder IndexBuilder;

/**
 * Fingerprints a PCM clip and returns its signature stream.
 *
 * Stream layout (big-endian): u32 window count, u32 peak count n, u64
 * first-band mask, then n peaks of u32 window number and u16 band (0..58),
 * ascending. 16 + 6n bytes. A clip shorter than 4096 frames gives 16 bytes
 * of zero windows and zero peaks.
 *
 * @param[in]  pcm       PCM input bytes; not null (may be any address if
 *                       pcm_len is 0, but not null).
 * @param[in]  pcm_len   byte length, a multiple of 4.
 * @param[in]  channels  interleaved channel count, 1..65535.
 * @param[out] out       receives the stream; release with vesk_audio_free.
 * @param[out] out_len   receives the stream length.
 * @return 0; -1 for a null pointer, a bad channel count or a pcm_len that is
 *         not a multiple of 4; -2 when the sample count is not a multiple of
 *         channels or memory runs out.
 */
VESK_AUDIO_API int32_t vesk_audio_signature_pcm(const uint8_t *pcm, size_t pcm_len, uint32_t channels, uint8_t **out,
                                                size_t *out_len);

/**
 * Releases a buffer handed out by this library.
 *
 * @param[in] ptr  the address stored through `out`; null does nothing.
 * @param[in] len  the length stored through `out_len`; 0 does nothing (this
 *                 covers the empty placeholder).
 * Releasing a buffer twice, or with another length, is undefined.
 */
VESK_AUDIO_API void vesk_audio_free(uint8_t *ptr, size_t len);

/**
 * Reads a RIFF/WAVE file (integer PCM of 8/16/24/32 bits or IEEE float of
 * 32/64 bits) and returns the decoded-audio stream.
 *
 * Stream layout: big-endian u32 sample rate, u16 channels, u16 bits per
 * sample (as stored in the file), u32 frame count, u32 sample count, then
 * the samples as 4-byte little-endian signed integers, interleaved. Integer
 * samples keep their native scale; float samples are scaled to 32 bits.
 * Any non-zero sample rate is accepted. The first "fmt " and the first
 * "data" chunk are used; a trailing partial frame is dropped.
 *
 * @param[in]  wav      the whole file; not null.
 * @param[in]  wav_len  its length in bytes (0 is refused with -2).
 * @param[out] out      receives the stream; release with vesk_audio_free.
 * @param[out] out_len  receives the stream length.
 * @return 0; -1 for a null pointer; -2 when the file is refused or memory
 *         runs out.
 */
VESK_AUDIO_API int32_t vesk_audio_decode_wav(const uint8_t *wav, size_t wav_len, uint8_t **out, size_t *out_len);

/**
 * Fingerprints a WAV file recorded at exactly 44100 Hz and returns its
 * signature stream (layout as for vesk_audio_signature_pcm). The file is read
 * as by vesk_audio_decode_wav and its samples are fingerprinted at the scale
 * given there; there is no resampling. A file shorter than 4096 frames gives
 * the 16-byte stream of zero windows and zero peaks.
 *
 * @param[in]  wav      the whole file; not null.
 * @param[in]  wav_len  its length in bytes (0 is refused with -2).
 * @param[out] out      receives the signature stream; release with
 *                      vesk_audio_free.
 * @param[out] out_len  receives the stream length.
 * @return 0; -1 for a null pointer; -2 when the file is refused, its sample
 *         rate is not 44100 Hz, or memory runs out.
 */
VESK_AUDIO_API int32_t vesk_audio_signature_wav(const uint8_t *wav, size_t wav_len, uint8_t **out, size_t *out_len);

/**
 * Creates an empty reference index; the caller owns it until
 * vesk_audio_index_free.
 *
 * @return the new handle, or null only when memory runs out (the process is
 *         not terminated); every function that takes an index refuses null
 *         with -1, and vesk_audio_index_free ignores it.
 */
VESK_AUDIO_API IndexBuilder *vesk_audio_index_new(void);

/**
 * Fingerprints a PCM clip and appends its signature to the index; its id is
 * the number of clips added before it (ids start at 0 and are never reused).
 * A clip shorter than one analysis window (4096 frames) takes an id too but
 * can never be matched. The same clip added twice takes two ids. A failed
 * add changes nothing and uses up no id.
 *
 * Needs sole use of `builder`: no other call on the same handle may run
 * while it does.
 *
 * @param[in,out] builder   the index; not null.
 * @param[in]     pcm       the clip as PCM input bytes; not null.
 * @param[in]     pcm_len   byte length, a multiple of 4.
 * @param[in]     channels  interleaved channel count, 1..65535.
 * @return 0; -1 for a null builder or pcm, a bad channel count or a pcm_len
 *         that is not a multiple of 4; -2 when the sample count is not a
 *         multiple of channels, the index already holds 2^32 clips, or
 *         memory runs out.
 */
VESK_AUDIO_API int32_t vesk_audio_index_add(IndexBuilder *builder, const uint8_t *pcm, size_t pcm_len,
                                            uint32_t channels);

/**
 * Destroys an index and everything it holds. Needs sole use of `builder`;
 * the handle is invalid afterwards.
 *
 * @param[in] builder  the index from vesk_audio_index_new; null does nothing.
 */
VESK_AUDIO_API void vesk_audio_index_free(IndexBuilder *builder);

/**
 * Fingerprints a query clip, lets its peaks vote for offsets against every
 * indexed reference, and returns the ranked match stream.
 *
 * Each query peak votes, for every reference peak in the same band, for
 * (reference id, query window - reference window). A reference's offset is
 * its most-voted one (the smallest among equal counts), its score the votes
 * at that offset and its two neighbours, its votes all the votes it got;
 * sums wrap modulo 2^32. A query cut k windows (k * 2048 frames) after the
 * start of a reference wins at about offset -k.
 *
 * Stream layout (big-endian): u32 query window count, u32 query peak count,
 * u32 row count n, then n rows of u32 id, i64 offset, u32 score, u32 votes;
 * ranked by score descending, then id ascending. 12 + 20n bytes. References
 * without votes have no row, so an empty index or a query shorter than one
 * window gives 12 bytes and no rows.
 *
 * vesk_audio_index_add files a clip's peaks by band as it adds it, and every
 * match reads them as they stand, so a clip added between two matches takes
 * part in the second; the cost grows with the total number of reference
 * peaks, and the index holds about two bytes per reference peak.
 *
 * Only reads `builder`: any number of vesk_audio_match calls may share one
 * handle at once, but none may overlap a vesk_audio_index_add or a
 * vesk_audio_index_free of it.
 *
 * @param[in]  builder   the index; not null.
 * @param[in]  pcm       the query clip as PCM input bytes; not null.
 * @param[in]  pcm_len   byte length, a multiple of 4.
 * @param[in]  channels  interleaved channel count, 1..65535.
 * @param[out] out       receives the match stream; release with
 *                       vesk_audio_free.
 * @param[out] out_len   receives the stream length.
 * @return 0; -1 for a null pointer, a bad channel count or a pcm_len that is
 *         not a multiple of 4; -2 when the sample count is not a multiple of
 *         channels or memory runs out.
 */
VESK_AUDIO_API int32_t vesk_audio_match(const IndexBuilder *builder, const uint8_t *pcm, size_t pcm_len,
                                        uint32_t channels, uint8_t **out, size_t *out_len);

/**
 * Synthesises the seeded ten-voice test signal: `count` mono samples as PCM
 * input bytes (count * 4 bytes), ready to pass back with channels = 1. Equal
 * seed and count give identical bytes, and counts with the same number of
 * 2048-sample blocks agree over their common length. Fewer than 2048
 * samples are silence; a count of 0 gives the empty placeholder.
 *
 * @param[in]  seed     any value; it chooses the voices and their onsets.
 * @param[in]  count    number of samples to make.
 * @param[out] out      receives the samples; release with vesk_audio_free.
 * @param[out] out_len  receives count * 4.
 * @return 0; -1 for a null out or out_len; -2 when count * 4 does not fit a
 *         signed 64-bit size (count above 2^61 - 1, which is also how a
 *         negative count widened with its sign arrives) or cannot be
 *         allocated. Nothing is written on -1 or -2.
 */
VESK_AUDIO_API int32_t vesk_audio_voices_pcm(uint64_t seed, size_t count, uint8_t **out, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* VESK_AUDIO_VESK_AUDIO_H */
