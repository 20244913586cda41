#pragma once
#include <cstddef>

// How the process's memory allocator treats freed memory.
namespace common {

// Lets the allocator keep up to `bytes` of freed memory at the top of each heap instead of giving
// it back to the system at once. Programs that free and allocate body-sized blocks from many
// threads (downloads) otherwise pay page faults and cross-thread TLB flushes for every block.
// Process-wide; later calls with a smaller value change nothing. Only the GNU C library has
// the setting; elsewhere the call does nothing.
void retain_freed_memory(std::size_t bytes);

}  // namespace common
