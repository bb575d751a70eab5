// SPDX-License-Identifier: MIT
// Reading audio files of any supported format as 44100 Hz samples, and
// fingerprinting them, for the vesk tool and the bindings.
//
// How samples become int32:
// - A 44100 Hz WAV file that the library's own reader accepts is decoded by
//   the library's reader, so the samples are exactly the library's: integer
//   PCM keeps its native scale (a 16-bit file spans -32768..32767), float is
//   scaled to the 32-bit range.
// - Everything else (WAV at another rate or in another layout, AIFF, FLAC,
//   Ogg, Opus, MP3, AAC/ALAC in MP4, WMA, WebM, AC-3, the audio of a video
//   file ...) is decoded by FFmpeg (ffmpeg_source.hpp), as doubles in
//   [-1, 1], resampled to 44100 Hz by libsoxr when the rate differs, and
//   scaled to full-scale 32-bit (resampler.hpp).
// The scale does not change a signature of mono audio (it is a power of two).
//
// Everything is read a block at a time: files with pread (a file that shrinks
// while read ends with an error), streams as they come, so memory does not
// grow with the length of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "byte_source.hpp"
#include "peaks/peaks.hpp"
#include "result.hpp"

namespace vesk::tool {

inline constexpr std::uint32_t kSampleRate = 44100;

struct AudioInfo {
  std::string format;         // e.g. "WAV PCM 16-bit", "FLAC 24-bit", "Ogg Vorbis", "MP3"
  std::uint32_t source_rate;  // sample rate of the file before resampling
  std::uint16_t channels;
  double seconds;            // duration of the source
  std::string warning = {};  // e.g. the input is shorter than its header says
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

// The signature of a file. A 44100 Hz WAV file that the library reads gets
// exactly the signature vesk_audio_signature_wav gives its bytes; any other
// file that of the samples read_audio gives. Memory stays bounded.
Result<Fingerprint> fingerprint_file(const std::string& path);
Result<Fingerprint> fingerprint_bytes(const std::uint8_t* data, std::size_t len);

// Reads a stream that cannot seek (standard input, a pipe) as it comes:
// `pull(buf, len)` gives bytes read, 0 at the end, -1 on error. A stream that
// ends within 64 KiB is read as bytes in memory (so a 44100 Hz WAV goes to
// the library's reader); a longer one is decoded as it arrives: a PCM or
// float WAV at 44100 Hz by the library's sample conversion whatever its
// header's lengths (0 and 0xFFFFFFFF included), anything else by FFmpeg.

// What receives decoded audio: begin() once with the format (seconds: the
// header's length), then blocks of interleaved 44100 Hz samples. Either may
// return false to stop reading (not a failure).
class AudioSink {
 public:
  virtual Result<bool> begin(const AudioInfo& info) = 0;
  virtual bool samples(const std::int32_t* data, std::size_t frames) = 0;

 protected:
  ~AudioSink() = default;
};

// Decodes a file, bytes or a stream into a sink; the result describes what
// was read (seconds read, a warning when that is less than the header says).
Result<AudioInfo> decode_file(const std::string& path, AudioSink& sink);
Result<AudioInfo> decode_bytes(const std::uint8_t* data, std::size_t len, AudioSink& sink);
Result<AudioInfo> decode_stream(const Pull& pull, AudioSink& sink);

// Raw PCM of a layout given by the user, "ENCODING:CHANNELS:RATE" with
// ENCODING one of u8, s8, s16le, s16be, s24le, s32le, f32le, f64le (e.g.
// "s16le:2:44100").
struct RawLayout {
  std::string encoding;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};
Result<RawLayout> parse_raw_layout(const std::string& text);
Result<AudioInfo> decode_raw(const Pull& pull, const RawLayout& layout, AudioSink& sink);

// A signature computed from a sink's samples as they arrive.
class SignatureSink final : public AudioSink {
 public:
  Result<bool> begin(const AudioInfo& info) override;
  bool samples(const std::int32_t* data, std::size_t frames) override;
  // The stream, once begin() has run (for the peaks known so far).
  peaks::IncrementalSignature* stream() { return stream_ ? &*stream_ : nullptr; }
  Result<peaks::Signature> finish();

 private:
  std::optional<peaks::IncrementalSignature> stream_;
  std::uint16_t channels_ = 0;
};

Result<Fingerprint> fingerprint_stream(const Pull& pull);

// Every sample `decode(sink)` gives, kept in memory with the format.
Result<Audio> collect(const std::function<Result<AudioInfo>(AudioSink&)>& decode);

}  // namespace vesk::tool
