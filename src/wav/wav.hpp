// SPDX-License-Identifier: MIT
// RIFF/WAVE reader: a whole file in memory to interleaved signed 32-bit
// samples with the file's format fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "error/error.hpp"
#include "result.hpp"

namespace vesk::wav {

enum class SampleFormat { Pcm, Float };

struct Wav {
  // Interleaved, frame by frame; always a whole number of frames. Integer
  // samples keep their native scale, float samples span the 32-bit range.
  std::vector<std::int32_t> samples;
  std::uint32_t sample_rate = 0;      // never 0
  std::uint16_t channels = 0;         // never 0
  std::uint16_t bits_per_sample = 0;  // as stored: 8/16/24/32 (Pcm), 32/64 (Float)
  SampleFormat format = SampleFormat::Pcm;

  std::size_t frame_count() const { return samples.size() / channels; }
};

// Reads the file held in bytes[0, len). Reads only inside that range, never
// copies it and keeps no reference to it. Refusals come back as an Error; the
// one failure that is thrown is std::bad_alloc for the sample array (up to
// four times the data chunk's size), which the C boundary turns into -2.
Result<Wav, digest::Error> decode(const std::uint8_t* bytes, std::size_t len);

}  // namespace vesk::wav
