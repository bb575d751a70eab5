// SPDX-License-Identifier: MIT
#include "process_memory.hpp"

#include <cstdlib>  // names the C library (__GLIBC__) before it is asked for

#if defined(__GLIBC__)
#  include <malloc.h>
#endif

namespace vesk::tool {

void keep_freed_memory() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

}  // namespace vesk::tool
