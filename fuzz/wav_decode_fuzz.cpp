// SPDX-License-Identifier: MIT
// wav::decode on arbitrary bytes: no read outside the input (the sanitizers
// watch that), and every result holds together.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "require.hpp"
#include "wav/wav.hpp"

using fuzz::require;
using vesk::wav::SampleFormat;

namespace {

// Checks that a refusal is consistent with itself; as<T>() yields null unless the error is of kind
// T, so each kind is probed by pointer.
void check_error(const vesk::digest::Error& e) {
  require(e.as<vesk::digest::TooLarge>() == nullptr, "the reader never reports TooLarge");
  if (const auto* t = e.as<vesk::digest::Truncated>()) require(t->needed > t->available, "truncated, yet enough bytes");
  const std::string m = e.message();
  const std::size_t w = std::strlen(e.what());
  // The strict m.size() > w demands a non-empty prefix and, tested first, keeps m.size() - w from
  // wrapping.
  require(w > 0 && m.size() > w && m.compare(m.size() - w, w, e.what()) == 0, "message is a prefix and what");
}

void check_wav(const vesk::wav::Wav& w, std::size_t input_size) {
  require(w.channels != 0 && w.sample_rate != 0, "channels and rate are never 0");
  // The modulo relies on the check above having aborted on zero channels.
  require(w.samples.size() % w.channels == 0, "whole frames");
  const unsigned bits = w.bits_per_sample;
  if (w.format == SampleFormat::Float) {
    require(bits == 32 || bits == 64, "float depth");
  } else {
    require(bits == 8 || bits == 16 || bits == 24 || bits == 32, "integer depth");
  }
  // Header, two chunk headers and a 16-byte format payload surround the samples.
  require(w.samples.size() * (bits / 8) + 44 <= input_size, "samples come from inside the input");
  // At 32 bits the full std::int32_t range is legal, so there is nothing to test.
  if (w.format == SampleFormat::Pcm && bits < 32) {
    // For 16 bits top is 32767, allowing -32768..32767; 8-bit samples must lie in -128..127.
    const std::int32_t top = (std::int32_t{1} << (bits - 1)) - 1;
    for (const std::int32_t s : w.samples) require(s >= -top - 1 && s <= top, "integer samples keep their scale");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = vesk::wav::decode(data, size);
  if (decoded.ok()) {
    check_wav(decoded.value(), size);
  } else {
    check_error(decoded.error());
  }
  // Refused inputs also return 0, so libFuzzer may keep them in its corpus.
  return 0;
}
