// SPDX-License-Identifier: MIT
// Memory kept by a process that answers query after query (the HTTP
// service, a benchmark standing for it): the C allocator's default hands
// freed blocks of a few hundred KiB back to the system after each query,
// and the next one faults the same pages in afresh, about a sixth of a warm
// answer at large libraries.
#pragma once

namespace vesk::tool {

// Keeps up to 64 MiB of freed memory for reuse, and serves blocks below
// 32 MiB from the heap rather than from mappings of their own. For the
// whole process: called once at its start, not by a library.
void keep_freed_memory();

}  // namespace vesk::tool
