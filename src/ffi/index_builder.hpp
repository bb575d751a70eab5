// The object behind an index handle. It lives at global scope because the
// public header names it `struct IndexBuilder`.
#pragma once

#include <vector>

#include "peaks/peaks.hpp"

struct IndexBuilder {
  // Reference signatures in the order they were added; a reference's id is
  // its position. Only ever appended to.
  std::vector<vesk::peaks::Signature> signatures;
};
