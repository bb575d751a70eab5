// SPDX-License-Identifier: MIT
#include "ffi/index_builder.hpp"

#include <limits>

namespace vesk::ffi {

// Numbers references by position: the size before the append becomes the new id, so the first gets
// 0 and the last possible one 4294967295, after which appends are refused.
Result<std::uint32_t> index_append(IndexBuilder& builder, const peaks::Signature& sig) {
  const std::size_t id = builder.index.size();
  if (id > std::numeric_limits<std::uint32_t>::max()) return Failure{kIndexFull};
  builder.index.append(sig);  // unchanged if this throws
  return static_cast<std::uint32_t>(id);
}

std::vector<table::Match> index_match(const IndexBuilder& builder, const peaks::Signature& query) {
  return builder.index.match(query);
}

}  // namespace vesk::ffi
