// SPDX-License-Identifier: MIT
// Makes large allocations fail on purpose, to see how the code under test
// copes with an exhausted allocator. The test binary replaces the global
// operator new for this; outside a Limit it allocates as usual.
#pragma once

#include <cstddef>

namespace alloc_limit {

// While alive, every operator new of more than `max_bytes` throws std::bad_alloc.
class Limit {
 public:
  explicit Limit(std::size_t max_bytes);
  ~Limit();
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

 private:
  std::size_t previous_;
};

}  // namespace alloc_limit
