// SPDX-License-Identifier: MIT
#include "signature_of_wav.hpp"

#include "wav/wav.hpp"

namespace vesk {

Result<peaks::Signature> signature_of_wav(const std::uint8_t* bytes, std::size_t len) {
  const Result<wav::Wav, digest::Error> decoded = wav::decode(bytes, len);
  if (!decoded) return Failure{decoded.error().message()};
  const wav::Wav& w = decoded.value();
  if (w.sample_rate != 44100) return Failure{kWrongSampleRate};
  return peaks::signature(w.samples, w.channels);
}

}  // namespace vesk
