// Asio is the very first header here: no standard library header has been read before its
// configuration is worked out. Keep it first.
#include <asio.hpp>

#include "blocks.hpp"

namespace asio_config {

Block* allocate_asio_first(std::size_t n) { return asio::recycling_allocator<Block>().allocate(n); }
void deallocate_asio_first(Block* p, std::size_t n) { asio::recycling_allocator<Block>().deallocate(p, n); }

}  // namespace asio_config
