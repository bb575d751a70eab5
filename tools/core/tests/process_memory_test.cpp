// SPDX-License-Identifier: MIT
#include "process_memory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#if defined(__GLIBC__)
#  include <malloc.h>
#endif

namespace {

// A query's few hundred KiB come from the heap, and what it frees stays
// there for the next one: no mapping of its own made and dropped per block,
// no trimming of the heap's top after it.
TEST(ProcessMemory, FreedBlocksStayInTheHeap) {
#if defined(__GLIBC__)
  vesk::tool::keep_freed_memory();
  const struct mallinfo2 before = mallinfo2();
  std::vector<void*> blocks;
  for (int i = 0; i < 16; ++i) blocks.push_back(std::malloc(std::size_t{1} << 20));
  const struct mallinfo2 held = mallinfo2();
  if (held.arena == 0 && held.hblks == 0) {  // a sanitizer's allocator, which reports nothing here
    for (void* b : blocks) std::free(b);
    GTEST_SKIP() << "the allocator is not glibc's";
  }
  EXPECT_EQ(held.hblks, before.hblks);  // none mapped on its own
  EXPECT_GE(held.arena, before.arena + (std::size_t{16} << 20));
  for (void* b : blocks) std::free(b);
  const struct mallinfo2 after = mallinfo2();
  EXPECT_GE(after.arena, held.arena);  // kept, not handed back
  EXPECT_GE(after.fordblks, std::size_t{16} << 20);
#else
  GTEST_SKIP() << "the allocator is not glibc's";
#endif
}

}  // namespace
