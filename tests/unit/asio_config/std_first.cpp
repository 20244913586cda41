// A standard library header comes before Asio here, as in most of the program's files. Keep it first.
#include <string>

#include <asio.hpp>

#include "blocks.hpp"

namespace asio_config {

Block* allocate_std_first(std::size_t n) { return asio::recycling_allocator<Block>().allocate(n); }
void deallocate_std_first(Block* p, std::size_t n) { asio::recycling_allocator<Block>().deallocate(p, n); }

}  // namespace asio_config
