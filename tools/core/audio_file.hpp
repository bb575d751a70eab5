// SPDX-License-Identifier: MIT
// Reading audio files of any supported format as 44100 Hz samples, and
// fingerprinting them, for the vesk tool and the bindings.
//
// How samples become int32:
// - A 44100 Hz WAV file that the library's own reader accepts is decoded by
//   vesk_audio_decode_wav, so the samples are exactly the library's: integer
//   PCM keeps its native scale (a 16-bit file spans -32768..32767), float is
//   scaled to the 32-bit range.
// - Every other file (WAV at another rate, the extensible WAV layout, AIFF,
//   FLAC, Ogg Vorbis, Opus, MP3 ...) is read with libsndfile. At 44100 Hz its
//   integer read is used: full-scale 32-bit, a b-bit sample shifted left by
//   32 - b, float clipped to the 32-bit range. At any other rate the file is
//   read as doubles in [-1, 1], resampled to 44100 Hz by libsoxr at high
//   quality, and each value is multiplied by 2^31, rounded to nearest (ties
//   to even) and clamped to [-2^31, 2^31 - 1].
// The scale does not change a signature of mono audio (it is a power of two).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "peaks/peaks.hpp"
#include "result.hpp"

namespace vesk::tool {

inline constexpr std::uint32_t kSampleRate = 44100;

struct AudioInfo {
  std::string format;         // e.g. "WAV PCM 16-bit", "FLAC 24-bit", "Ogg Vorbis", "MP3"
  std::uint32_t source_rate;  // sample rate of the file before resampling
  std::uint16_t channels;
  double seconds;  // duration of the source
};

struct Audio {
  AudioInfo info;
  std::vector<std::int32_t> samples;  // interleaved, info.channels per frame, 44100 Hz
};

// Reads a file by its content, whatever its name. Failures say why ("no such
// file", "is a directory", "empty file", "not an audio file", "truncated:
// ..."); the caller adds the file name.
Result<Audio> read_audio(const std::string& path);
// The same for a whole file already in memory (e.g. standard input).
Result<Audio> read_audio_bytes(const std::uint8_t* data, std::size_t len);

struct Fingerprint {
  AudioInfo info;
  peaks::Signature signature;
};

// The signature of a file. A 44100 Hz WAV file that the library reads is
// fingerprinted by vesk_audio_signature_wav on the file's bytes; any other
// file by read_audio and the library's signature of its samples.
Result<Fingerprint> fingerprint_file(const std::string& path);
Result<Fingerprint> fingerprint_bytes(const std::uint8_t* data, std::size_t len);

}  // namespace vesk::tool
