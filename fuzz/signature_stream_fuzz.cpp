// SPDX-License-Identifier: MIT
// The strict reader of stored signature streams (what a reference database
// holds) on arbitrary bytes: it accepts exactly the streams that the writer
// gives back byte for byte, and an accepted signature is one the index takes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ffi/index_builder.hpp"
#include "reference/signature_parse.hpp"
#include "reference/signature_stream.hpp"
#include "require.hpp"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = vesk::reference::parse_signature_stream(data, size);
  if (!parsed.ok()) {
    require(!parsed.error().text.empty(), "a refusal says why");
    return 0;
  }
  const vesk::peaks::Signature& sig = parsed.value();
  const vesk::Buffer again = vesk::reference::signature_stream(sig);
  require(again.size() == size && std::memcmp(again.data(), data, size) == 0, "accepted streams round-trip exactly");
  for (std::size_t i = 0; i < sig.peaks.size(); ++i) {
    require(sig.peaks[i].band < vesk::peaks::kBands && sig.peaks[i].frame < sig.frames, "peaks inside the grid");
    if (i > 0) require(sig.peaks[i - 1] < sig.peaks[i], "peaks strictly ascending");
  }
  IndexBuilder builder;
  require(vesk::ffi::index_append(builder, sig).ok(), "the index takes it");
  const auto self = vesk::ffi::index_match(builder, sig);
  require(
      sig.peaks.empty() ? self.empty() : (self.size() == 1 && self[0].offset == 0 && self[0].score >= sig.peaks.size()),
      "a signature matches itself at offset 0");
  return 0;
}
