// SPDX-License-Identifier: MIT
#include "reference/match_stream.hpp"

#include "reference/byte_writer.hpp"

namespace vesk::reference {

// Sizes the buffer once for a 12-byte header and 20 bytes per match (4 + 8 + 4 + 4), then fills it
// front to back, so the writes must add up to exactly that size.
Buffer match_stream(const peaks::Signature& query, const std::vector<table::Match>& matches) {
  Buffer out(12 + 20 * matches.size());
  ByteWriter w(out.data());
  w.be32(query.frames);
  w.be32(static_cast<std::uint32_t>(query.peaks.size()));
  w.be32(static_cast<std::uint32_t>(matches.size()));
  for (const table::Match& m : matches) {
    w.be32(m.id);
    w.be64(static_cast<std::uint64_t>(m.offset));  // two's complement
    w.be32(m.score);
    w.be32(m.votes);
  }
  return out;
}

}  // namespace vesk::reference
