// SPDX-License-Identifier: MIT
// The tool's audio-file reader on arbitrary bytes (any format it or
// FFmpeg recognises): a refusal says why; an accepted file has whole
// frames at a sane rate and duration, and its fingerprint is the library's
// signature of exactly the samples the reader returns.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "audio_file.hpp"
#include "peaks/peaks.hpp"
#include "require.hpp"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto audio = vesk::tool::read_audio_bytes(data, size);
  const auto print = vesk::tool::fingerprint_bytes(data, size);
  if (!audio.ok()) {
    require(!audio.error().text.empty(), "a refusal says why");
    require(!print.ok(), "an unreadable file has no fingerprint");
    return 0;
  }
  const vesk::tool::Audio& a = audio.value();
  require(a.info.channels >= 1, "at least one channel");
  require(a.info.source_rate > 0, "a source rate");
  require(std::isfinite(a.info.seconds) && a.info.seconds >= 0.0, "a duration");
  require(!a.info.format.empty(), "a format name");
  require(a.samples.size() % a.info.channels == 0, "whole frames");
  if (!print.ok()) return 0;  // e.g. a clip the signature refuses
  const auto want = vesk::peaks::signature(a.samples, a.info.channels);
  require(want.ok(), "the samples have a signature");
  const vesk::peaks::Signature& got = print.value().signature;
  require(got.frames == want.value().frames && got.peaks == want.value().peaks,
          "the fingerprint is the signature of the samples read");
  require(print.value().info.channels == a.info.channels && print.value().info.format == a.info.format,
          "fingerprint and reader describe the file alike");
  return 0;
}
