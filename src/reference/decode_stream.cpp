// SPDX-License-Identifier: MIT
#include "reference/decode_stream.hpp"

#include <cassert>
#include <cstdint>
#include <limits>

#include "reference/byte_writer.hpp"

namespace vesk::reference {

Buffer decode_stream(const wav::Wav& wav) {
  const std::vector<std::int32_t>& samples = wav.samples;
  assert(wav.channels >= 1);
  assert(samples.size() <= std::numeric_limits<std::uint32_t>::max());
  Buffer out(16 + 4 * samples.size());
  ByteWriter w(out.data());
  // Both counts fit in 32 bits: a data chunk has fewer than 2^32 bytes.
  w.be32(wav.sample_rate);
  w.be16(wav.channels);
  w.be16(wav.bits_per_sample);
  w.be32(static_cast<std::uint32_t>(wav.frame_count()));
  w.be32(static_cast<std::uint32_t>(samples.size()));
  for (const std::int32_t s : samples) w.le32(static_cast<std::uint32_t>(s));
  return out;
}

}  // namespace vesk::reference
