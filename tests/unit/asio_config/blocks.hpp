#pragma once
#include <cstddef>

// Asio's memory for handlers and operations is taken in one translation unit and often given back
// in another (a handler allocated where it is posted, freed or recycled where it completes). The
// two files beside this one reach Asio with different headers in front of it, as the program's own
// files do; both must end up with the same allocator.
namespace asio_config {

// Over-aligned, so that an allocator which ignores the alignment shows.
struct alignas(64) Block {
  unsigned char bytes[200];
};

Block* allocate_asio_first(std::size_t n);
void deallocate_asio_first(Block* p, std::size_t n);
Block* allocate_std_first(std::size_t n);
void deallocate_std_first(Block* p, std::size_t n);

}  // namespace asio_config
