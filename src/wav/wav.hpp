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

// The format fields and the sample area of a file, found without decoding.
struct Layout {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  SampleFormat format = SampleFormat::Pcm;
  const std::uint8_t* data = nullptr;  // first sample byte, inside the input
  std::size_t samples = 0;             // whole frames only
};

// Checks the file held in bytes[0, len) as decode() does, with the same
// errors, and locates its samples; allocates nothing.
Result<Layout, digest::Error> inspect(const std::uint8_t* bytes, std::size_t len);

// Samples first..first+count-1 of an inspected file (count within
// layout.samples), converted exactly as decode() converts them.
void decode_samples(const Layout& layout, std::size_t first, std::size_t count, std::int32_t* out);

// Reads the file held in bytes[0, len). Reads only inside that range, never
// copies it and keeps no reference to it. Refusals come back as an Error; the
// one failure that is thrown is std::bad_alloc for the sample array (up to
// four times the data chunk's size), which the C boundary turns into -2.
Result<Wav, digest::Error> decode(const std::uint8_t* bytes, std::size_t len);

}  // namespace vesk::wav
