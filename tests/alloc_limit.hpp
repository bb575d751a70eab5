// SPDX-License-Identifier: MIT
// Makes allocations fail on purpose, to see how the code under test copes
// with an exhausted allocator. The test binary replaces the global operator
// new, which allocates with malloc, and is linked with --wrap=malloc and
// --wrap=free, so that the library's own std::malloc (its output buffers)
// passes through here too. Outside a Limit or a FailNth it allocates as usual.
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

// While alive, counts the allocations (operator new and malloc alike) from
// 1 on, refuses the `nth`, and tracks which of the others are still live, so
// that a test can tell whether a call released everything it allocated. One
// at a time, on one thread.
class FailNth {
 public:
  explicit FailNth(std::size_t nth);
  ~FailNth();
  FailNth(const FailNth&) = delete;
  FailNth& operator=(const FailNth&) = delete;

  // The nth allocation was asked for and refused.
  bool fired() const;
  // Allocations made since construction and not released yet.
  std::size_t live() const;
};

// While alive, allocations of this thread are neither counted nor refused:
// for test scaffolding that runs inside a watched call (a fake JNIEnv).
class Unwatched {
 public:
  Unwatched();
  ~Unwatched();
  Unwatched(const Unwatched&) = delete;
  Unwatched& operator=(const Unwatched&) = delete;
};

}  // namespace alloc_limit
