#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "unit/asio_config/blocks.hpp"

// The two allocating files are built optimised (tests/CMakeLists.txt), so that Asio's inline
// allocate and free are inlined into each of them with that file's own view of the configuration,
// as they are in an optimised build of the program. Under AddressSanitizer a block freed in the
// other file with a different call than the one that took it stops the program
// ("alloc-dealloc-mismatch"); without it, the alignment check still tells the two apart.

namespace {

using asio_config::Block;

struct Side {
  const char* name;
  Block* (*allocate)(std::size_t);
  void (*deallocate)(Block*, std::size_t);
};

const Side sides[] = {
    {"asio first", asio_config::allocate_asio_first, asio_config::deallocate_asio_first},
    {"standard header first", asio_config::allocate_std_first, asio_config::deallocate_std_first},
};

TEST(AsioConfiguration, MemoryTakenInOneFileIsGivenBackInAnother) {
  // One block (small enough for Asio's per-thread cache) and sixteen (beyond it).
  for (std::size_t count : {std::size_t{1}, std::size_t{16}}) {
    for (const auto& from : sides) {
      for (const auto& to : sides) {
        std::vector<Block*> blocks;
        for (int i = 0; i < 8; ++i) {
          Block* b = from.allocate(count);
          ASSERT_NE(b, nullptr);
          EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(Block), 0u)
              << "taken " << from.name << ", " << count << " block(s)";
          std::memset(static_cast<void*>(b), i, count * sizeof(Block));
          blocks.push_back(b);
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          EXPECT_EQ(blocks[i]->bytes[0], static_cast<unsigned char>(i));
          to.deallocate(blocks[i], count);
        }
      }
    }
  }
}

}  // namespace
