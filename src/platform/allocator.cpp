#include "platform/allocator.hpp"

#include <malloc.h>

#include <climits>
#include <mutex>

namespace platform {

void retain_freed_memory(std::size_t bytes) {
  static std::mutex mutex;
  static std::size_t current = 0;
  std::lock_guard lock(mutex);
  if (bytes <= current) return;
  current = bytes;
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes > INT_MAX ? INT_MAX : bytes));
}

}  // namespace platform
