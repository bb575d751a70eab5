// SPDX-License-Identifier: MIT
// Decoding through FFmpeg's libraries: any container and codec they read,
// from a file, bytes in memory or a pipe, the best audio stream of a video
// file included. The samples leave as the tool's 44100 Hz 32-bit samples
// (resampler.hpp), a block at a time, so memory stays bounded however long
// the input is.
#pragma once

#include <cstdint>
#include <functional>

#include "audio_file.hpp"
#include "byte_source.hpp"
#include "resampler.hpp"

namespace vesk::tool {

// Decodes `src` to its real end. `begin(info)` is called once, before any
// sample, with the format, rate and channels (seconds: the header's length,
// 0 when unknown) and may refuse to go on by returning a failure; then
// `sink` gets the samples. The result describes what was read: seconds read
// and a warning when that is less than the header promised.
//
// Failures read as a person would say them: "not an audio file (...)" only
// when the input holds no audio (format not recognised after a bounded look
// of a few MB, no audio stream, nothing decodable), otherwise FFmpeg's own
// reason (av_strerror) or the source's (a shrunken file).
Result<AudioInfo> decode_with_ffmpeg(ByteSource& src, const std::function<Result<bool>(const AudioInfo&)>& begin,
                                     const FrameSink& sink);

}  // namespace vesk::tool
