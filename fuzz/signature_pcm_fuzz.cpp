// SPDX-License-Identifier: MIT
// vesk_audio_signature_pcm with a fuzzed channel count and fuzzed PCM bytes:
// the status follows the argument rules, outputs are written only on
// success, the stream describes a valid signature, equals the plain
// step-by-step signature, and does not depend on the input's alignment.
//
// Input: byte 0 picks the channel count (high bit set: the next 4 bytes,
// little-endian, taken whole, so 0 and counts past 65535 come up; otherwise
// 0..8), byte 1 how many times the rest is repeated (1..32), so that short
// inputs still reach several analysis windows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ffi/pcm.hpp"
#include "peaks/peaks.hpp"
#include "plain/plain_signature.hpp"
#include "reference/signature_parse.hpp"
#include "reference/signature_stream.hpp"
#include "require.hpp"
#include "vesk_audio/vesk_audio.h"

using fuzz::Out;
using fuzz::require;

namespace {

// Above this many frames the plain oracle is too slow for fuzzing speed.
constexpr std::size_t kPlainFrames = 4096 + 2 * 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t channels = data[0] % 9u;
  std::size_t at = 1;
  if ((data[0] & 0x80u) != 0) {
    if (size < 6) return 0;
    channels = std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8 | std::uint32_t{data[3]} << 16 |
               std::uint32_t{data[4]} << 24;
    at = 5;
  }
  const std::size_t repeat = 1 + data[at] % 32u;
  ++at;
  std::vector<std::uint8_t> pcm;
  for (std::size_t r = 0; r < repeat; ++r) pcm.insert(pcm.end(), data + at, data + size);
  const std::uint8_t none = 0;
  const std::uint8_t* p = pcm.empty() ? &none : pcm.data();

  Out out;
  const std::int32_t st = vesk_audio_signature_pcm(p, pcm.size(), channels, &out.ptr, &out.len);
  const bool valid = channels >= 1 && channels <= 65535 && pcm.size() % 4 == 0;
  if (!valid) {
    require(st == -1, "bad channel count or length gives -1");
    require(out.untouched(), "outputs untouched after -1");
    return 0;
  }
  const std::size_t count = pcm.size() / 4;
  if (count % channels != 0) {
    require(st == -2, "a partial frame gives -2");
    require(out.untouched(), "outputs untouched after -2");
    return 0;
  }
  require(st == 0, "whole frames give 0");

  const auto parsed = vesk::reference::parse_signature_stream(out.ptr, out.len);
  require(parsed.ok(), "the stream parses back");
  const vesk::peaks::Signature& sig = parsed.value();
  const std::size_t frames = count / channels;
  require(sig.frames == vesk::peaks::window_count(frames), "window count of the clip");

  const std::vector<std::int32_t> samples = vesk::ffi::pcm_i32_le(p, pcm.size());
  if (frames <= kPlainFrames) {
    const vesk::peaks::Signature want = plain::signature(samples, static_cast<std::uint16_t>(channels));
    require(sig.frames == want.frames && sig.peaks == want.peaks, "equals the plain signature");
  }

  // The same bytes one byte off their alignment.
  std::vector<std::uint8_t> shifted(pcm.size() + 1);
  std::memcpy(shifted.data() + 1, p, pcm.size());
  Out again;
  require(vesk_audio_signature_pcm(shifted.data() + 1, pcm.size(), channels, &again.ptr, &again.len) == 0,
          "the shifted copy succeeds");
  require(again.len == out.len && std::memcmp(again.ptr, out.ptr, out.len) == 0, "alignment changes nothing");
  vesk_audio_free(out.ptr, out.len);
  vesk_audio_free(again.ptr, again.len);
  return 0;
}
