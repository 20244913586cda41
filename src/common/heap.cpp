#include "common/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <climits>
#include <mutex>

namespace common {

void retain_freed_memory(std::size_t bytes) {
  static std::mutex mutex;
  static std::size_t current = 0;
  std::lock_guard lock(mutex);
  if (bytes <= current) return;
  current = bytes;
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes > INT_MAX ? INT_MAX : bytes));
#endif
}

}  // namespace common
