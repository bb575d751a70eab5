// SPDX-License-Identifier: MIT
#include "ffi/index_builder.hpp"

#include <limits>
#include <utility>

#include "table/index.hpp"

namespace vesk::ffi {

Result<std::uint32_t> index_append(IndexBuilder& builder, peaks::Signature sig) {
  const std::size_t id = builder.signatures.size();
  if (id > std::numeric_limits<std::uint32_t>::max()) return Failure{kIndexFull};
  builder.signatures.push_back(std::move(sig));  // unchanged if this throws
  return static_cast<std::uint32_t>(id);
}

std::vector<table::Match> index_match(const IndexBuilder& builder, const peaks::Signature& query) {
  const table::Index index = table::build_index(builder.signatures);
  return table::match_signature(query, index);
}

}  // namespace vesk::ffi
