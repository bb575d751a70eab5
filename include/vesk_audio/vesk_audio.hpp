// SPDX-License-Identifier: MIT
// vesk_audio.hpp: a header-only C++17 layer over the C functions of
// vesk_audio.h. Library buffers and index handles get owners, status codes
// become exceptions, and the result streams come back parsed.
//
// Errors: a call that the library refuses with -1 (a null pointer, a channel
// count outside 1..65535, a PCM length that is not a multiple of 4) or a
// stream that does not parse throws std::invalid_argument; a computation that
// fails with -2 (a WAV file that is refused or not at 44100 Hz, a sample count
// that is not a whole number of frames, memory running out) throws
// vesk_audio::error. std::bad_alloc comes from the wrapper's own vectors.
//
// Inputs are borrowed for the call: every function takes a pointer and a
// length, so nothing has to be copied first, and also any contiguous
// container of std::uint8_t (PCM or WAV bytes) or std::int32_t (samples).
//
// Two levels: signature, signature_wav, decode_wav, voices and Index::match
// return parsed values (Signature, DecodedAudio, std::vector of samples,
// MatchResult); signature_stream, signature_wav_stream, decode_wav_stream,
// voices_pcm and Index::match_stream return the stream itself in a Buffer,
// for callers that keep or pass on the bytes (a stored signature, say), and
// parse_signature, parse_decoded_audio and parse_match read such bytes back.
//
// Threads: as for the C functions. Everything may run on any thread at the
// same time, except that Index::add and the destruction or move-assignment
// of an Index need sole use of it, while any number of Index::match calls may
// share one Index as long as nobody changes it. Nothing here takes a lock.
//
// Example:
//
//     std::vector<std::int32_t> clip = vesk_audio::voices(42, 10 * 44100);
//     vesk_audio::Index index;
//     std::uint32_t id = index.add(clip, 1);
//     vesk_audio::MatchResult result = index.match(clip.data() + 5 * 2048, 3 * 44100, 1);
//     if (auto best = result.best()) std::printf("%u at %.2f s\n", best->id, best->seconds());
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk_audio/vesk_audio.h"
#include "vesk_audio/vesk_audio_streams.h"

namespace vesk_audio {

// A computation of the library failed (status -2); the library gives no
// reason, the message names the function.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owner of one buffer handed out by the library, released once with
// vesk_audio_free. Move-only; a moved-from Buffer is empty.
class Buffer {
 public:
  Buffer() noexcept = default;
  // Takes over a buffer exactly as the library stored it through out and
  // out_len.
  Buffer(std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
  Buffer(Buffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { reset(); }

  // An empty result may be the library's placeholder address: never
  // dereference data() when size() is 0.
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }

  void reset() noexcept {
    vesk_audio_free(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct Peak {
  std::uint32_t window = 0;  // analysis window, each 2048 frames after the last
  std::uint16_t band = 0;    // 0..58
};

struct Signature {
  std::uint32_t windows = 0;          // analysis windows of the clip
  std::uint64_t first_band_mask = 0;  // per window with peaks, the bit of its lowest band
  std::vector<Peak> peaks;            // ascending by window, then band
};

struct DecodedAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;  // as stored in the file; 32 and 64 span the full 32-bit range
  std::uint32_t frames = 0;
  std::vector<std::int32_t> samples;  // interleaved
};

struct Match {
  std::uint32_t id = 0;     // the reference: the number of clips added before it
  std::int64_t offset = 0;  // query window minus reference window
  std::uint32_t score = 0;  // votes at offset and its two neighbours
  std::uint32_t votes = 0;  // all votes for the reference
  // Where the query starts in the reference: -offset * 2048 / 44100.
  double seconds() const {
    double s = 0;
    if (vesk_audio_offset_seconds(offset, &s) != VESK_AUDIO_OK)
      throw std::invalid_argument("vesk_audio: offset out of range");
    return s;
  }
};

struct MatchResult {
  std::uint32_t query_windows = 0;
  std::uint32_t query_peaks = 0;
  std::vector<Match> rows;  // by score descending, then id ascending
  std::optional<Match> best() const {
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
};

namespace detail {

inline void check(std::int32_t status, const char* function) {
  if (status == VESK_AUDIO_INVALID_ARGUMENT) throw std::invalid_argument(std::string(function) + ": invalid argument");
  if (status != VESK_AUDIO_OK) throw error(std::string(function) + ": failed");
}

inline void check_stream(std::int32_t status, const char* stream) {
  if (status != VESK_AUDIO_OK) throw std::invalid_argument(std::string("vesk_audio: malformed ") + stream);
}

// Samples as PCM bytes. On a little-endian host the array already has that
// layout and is passed as it is; elsewhere it is converted into `scratch`.
class PcmBytes {
 public:
  PcmBytes(const std::int32_t* samples, std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / VESK_AUDIO_SAMPLE_SIZE)
      throw std::invalid_argument("vesk_audio: sample count too large");
    size_ = count * VESK_AUDIO_SAMPLE_SIZE;
    if (samples == nullptr) return;  // the C function refuses the null pointer
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    data_ = reinterpret_cast<const std::uint8_t*>(samples);
#else
    scratch_.resize(size_);
    vesk_audio_samples_to_pcm(samples, count, scratch_.data(), size_);
    data_ = scratch_.data();
#endif
  }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> scratch_;
};

template <class C>
using element_t = std::remove_cv_t<std::remove_pointer_t<decltype(std::data(std::declval<const C&>()))>>;

// A container's elements, with a non-null address for an empty one: the C
// functions refuse null, while an empty container is an empty clip.
template <class C>
const element_t<C>* data_of(const C& c) {
  static const element_t<C> none{};
  return std::size(c) == 0 ? &none : std::data(c);
}

template <class C>
using if_bytes = std::enable_if_t<std::is_same_v<element_t<C>, std::uint8_t>, int>;

template <class C>
using if_pcm =
    std::enable_if_t<std::is_same_v<element_t<C>, std::uint8_t> || std::is_same_v<element_t<C>, std::int32_t>, int>;

}  // namespace detail

// ---- Parsing the streams, for bytes from the library or from storage.

inline Signature parse_signature(const std::uint8_t* stream, std::size_t len) {
  Signature sig;
  std::uint32_t count = 0;
  detail::check_stream(vesk_audio_signature_check(stream, len), "signature stream");
  vesk_audio_signature_info(stream, len, &sig.windows, &count, &sig.first_band_mask);
  sig.peaks.resize(count);
  for (std::uint32_t i = 0; i < count; ++i)
    vesk_audio_signature_peak(stream, len, i, &sig.peaks[i].window, &sig.peaks[i].band);
  return sig;
}

inline DecodedAudio parse_decoded_audio(const std::uint8_t* stream, std::size_t len) {
  DecodedAudio audio;
  std::uint32_t count = 0;
  const std::uint8_t* first = nullptr;
  std::size_t bytes = 0;
  detail::check_stream(vesk_audio_decode_info(stream, len, &audio.sample_rate, &audio.channels, &audio.bits_per_sample,
                                              &audio.frames, &count),
                       "decoded-audio stream");
  vesk_audio_decode_samples(stream, len, &first, &bytes);
  audio.samples.resize(count);
  vesk_audio_pcm_to_samples(first, bytes, audio.samples.data(), audio.samples.size());
  return audio;
}

inline MatchResult parse_match(const std::uint8_t* stream, std::size_t len) {
  MatchResult result;
  std::uint32_t count = 0;
  detail::check_stream(vesk_audio_match_info(stream, len, &result.query_windows, &result.query_peaks, &count),
                       "match stream");
  result.rows.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Match& m = result.rows[i];
    detail::check_stream(vesk_audio_match_row(stream, len, i, &m.id, &m.offset, &m.score, &m.votes), "match stream");
  }
  return result;
}

template <class C, detail::if_bytes<C> = 0>
Signature parse_signature(const C& stream) {
  return parse_signature(detail::data_of(stream), std::size(stream));
}
template <class C, detail::if_bytes<C> = 0>
DecodedAudio parse_decoded_audio(const C& stream) {
  return parse_decoded_audio(detail::data_of(stream), std::size(stream));
}
template <class C, detail::if_bytes<C> = 0>
MatchResult parse_match(const C& stream) {
  return parse_match(detail::data_of(stream), std::size(stream));
}

// ---- The raw streams, for callers that keep or pass on the bytes.

inline Buffer signature_stream(const std::uint8_t* pcm, std::size_t len, std::uint32_t channels) {
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  detail::check(vesk_audio_signature_pcm(pcm, len, channels, &out, &out_len), "vesk_audio_signature_pcm");
  return Buffer(out, out_len);
}

inline Buffer signature_stream(const std::int32_t* samples, std::size_t count, std::uint32_t channels) {
  const detail::PcmBytes pcm(samples, count);
  return signature_stream(pcm.data(), pcm.size(), channels);
}

inline Buffer signature_wav_stream(const std::uint8_t* wav, std::size_t len) {
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  detail::check(vesk_audio_signature_wav(wav, len, &out, &out_len), "vesk_audio_signature_wav");
  return Buffer(out, out_len);
}

inline Buffer decode_wav_stream(const std::uint8_t* wav, std::size_t len) {
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  detail::check(vesk_audio_decode_wav(wav, len, &out, &out_len), "vesk_audio_decode_wav");
  return Buffer(out, out_len);
}

// The test signal as PCM bytes (mono), ready to pass back with channels 1.
inline Buffer voices_pcm(std::uint64_t seed, std::size_t count) {
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  detail::check(vesk_audio_voices_pcm(seed, count, &out, &out_len), "vesk_audio_voices_pcm");
  return Buffer(out, out_len);
}

template <class C, detail::if_pcm<C> = 0>
Buffer signature_stream(const C& pcm, std::uint32_t channels) {
  return signature_stream(detail::data_of(pcm), std::size(pcm), channels);
}
template <class C, detail::if_bytes<C> = 0>
Buffer signature_wav_stream(const C& wav) {
  return signature_wav_stream(detail::data_of(wav), std::size(wav));
}
template <class C, detail::if_bytes<C> = 0>
Buffer decode_wav_stream(const C& wav) {
  return decode_wav_stream(detail::data_of(wav), std::size(wav));
}

// ---- Parsed results.

// The signature of a PCM clip: bytes (4-byte little-endian samples) or
// samples, interleaved over `channels`, at 44100 Hz.
inline Signature signature(const std::uint8_t* pcm, std::size_t len, std::uint32_t channels) {
  const Buffer stream = signature_stream(pcm, len, channels);
  return parse_signature(stream);
}
inline Signature signature(const std::int32_t* samples, std::size_t count, std::uint32_t channels) {
  const Buffer stream = signature_stream(samples, count, channels);
  return parse_signature(stream);
}
template <class C, detail::if_pcm<C> = 0>
Signature signature(const C& pcm, std::uint32_t channels) {
  return signature(detail::data_of(pcm), std::size(pcm), channels);
}

// The signature of a WAV file recorded at 44100 Hz, given as its bytes.
inline Signature signature_wav(const std::uint8_t* wav, std::size_t len) {
  const Buffer stream = signature_wav_stream(wav, len);
  return parse_signature(stream);
}
template <class C, detail::if_bytes<C> = 0>
Signature signature_wav(const C& wav) {
  return signature_wav(detail::data_of(wav), std::size(wav));
}

// The samples and format of a WAV file, given as its bytes.
inline DecodedAudio decode_wav(const std::uint8_t* wav, std::size_t len) {
  const Buffer stream = decode_wav_stream(wav, len);
  return parse_decoded_audio(stream);
}
template <class C, detail::if_bytes<C> = 0>
DecodedAudio decode_wav(const C& wav) {
  return decode_wav(detail::data_of(wav), std::size(wav));
}

// The seeded ten-voice test signal: `count` mono samples.
inline std::vector<std::int32_t> voices(std::uint64_t seed, std::size_t count) {
  const Buffer pcm = voices_pcm(seed, count);
  std::vector<std::int32_t> samples(pcm.size() / VESK_AUDIO_SAMPLE_SIZE);
  if (!pcm.empty()) vesk_audio_pcm_to_samples(pcm.data(), pcm.size(), samples.data(), samples.size());
  return samples;
}

// A reference index: owns one handle from vesk_audio_index_new until it is
// destroyed. Move-only; a moved-from Index has no handle, and add and match
// on it throw std::invalid_argument.
class Index {
 public:
  Index() : handle_(vesk_audio_index_new()) {
    if (handle_ == nullptr) throw std::bad_alloc();
  }
  Index(Index&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Index& operator=(Index&& other) noexcept {
    if (this != &other) {
      vesk_audio_index_free(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() { vesk_audio_index_free(handle_); }

  // Fingerprints a clip and appends it; returns its id. Needs sole use.
  std::uint32_t add(const std::uint8_t* pcm, std::size_t len, std::uint32_t channels) {
    detail::check(vesk_audio_index_add(handle_, pcm, len, channels), "vesk_audio_index_add");
    return static_cast<std::uint32_t>(size_++);
  }
  std::uint32_t add(const std::int32_t* samples, std::size_t count, std::uint32_t channels) {
    const detail::PcmBytes pcm(samples, count);
    return add(pcm.data(), pcm.size(), channels);
  }
  template <class C, detail::if_pcm<C> = 0>
  std::uint32_t add(const C& pcm, std::uint32_t channels) {
    return add(detail::data_of(pcm), std::size(pcm), channels);
  }

  // Ranks the references for a query clip. Only reads the index.
  Buffer match_stream(const std::uint8_t* pcm, std::size_t len, std::uint32_t channels) const {
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    detail::check(vesk_audio_match(handle_, pcm, len, channels, &out, &out_len), "vesk_audio_match");
    return Buffer(out, out_len);
  }
  Buffer match_stream(const std::int32_t* samples, std::size_t count, std::uint32_t channels) const {
    const detail::PcmBytes pcm(samples, count);
    return match_stream(pcm.data(), pcm.size(), channels);
  }
  template <class C, detail::if_pcm<C> = 0>
  Buffer match_stream(const C& pcm, std::uint32_t channels) const {
    return match_stream(detail::data_of(pcm), std::size(pcm), channels);
  }

  MatchResult match(const std::uint8_t* pcm, std::size_t len, std::uint32_t channels) const {
    return parse_match(match_stream(pcm, len, channels));
  }
  MatchResult match(const std::int32_t* samples, std::size_t count, std::uint32_t channels) const {
    return parse_match(match_stream(samples, count, channels));
  }
  template <class C, detail::if_pcm<C> = 0>
  MatchResult match(const C& pcm, std::uint32_t channels) const {
    return match(detail::data_of(pcm), std::size(pcm), channels);
  }

  // Clips added through this object (a clip too short to fingerprint counts
  // too: it takes an id). Adds made on handle() directly are not counted.
  std::size_t size() const noexcept { return size_; }
  IndexBuilder* handle() const noexcept { return handle_; }

 private:
  IndexBuilder* handle_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vesk_audio
