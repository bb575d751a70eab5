// SPDX-License-Identifier: MIT
#include "signature_of_wav.hpp"

#include "wav/wav.hpp"

namespace vesk {

Result<peaks::Signature> signature_of_wav(const std::uint8_t* bytes, std::size_t len, fft::Kernel kernel) {
  const Result<wav::Layout, digest::Error> found = wav::inspect(bytes, len);
  if (!found) return Failure{found.error().message()};
  const wav::Layout& layout = found.value();
  if (layout.sample_rate != 44100) return Failure{kWrongSampleRate};
  // The samples are decoded a block at a time as the signature reads them,
  // with the reader's own conversion; the file is never decoded whole.
  const auto decode = [&layout](std::size_t first, std::size_t count, std::int32_t* out) {
    wav::decode_samples(layout, first, count, out);
  };
  peaks::DecodedSource<decltype(decode)> source(decode, layout.channels);
  return peaks::signature(layout.samples, layout.channels, source, kernel);
}

}  // namespace vesk
