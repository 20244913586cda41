#pragma once
// What every fuzz target shares: the entry point's signature and a check that ends the run with a
// message, so that a broken promise of a reader is a finding like a crash is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A record that the program writes back (files, replies) must read back as itself, in the
// compact form and in the files' pretty form.
template <class Record, class Parse>
bool reads_back(const Record& record, const common::json::Value& written, Parse parse) {
  for (auto text : {common::json::compact(written), common::json::pretty(written)}) {
    if (!text) return false;
    auto again = parse(*text);
    if (!again || !(*again == record)) return false;
  }
  return true;
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                  \
  do {                                                    \
    if (!(cond)) ::fuzz::broken(#cond, __FILE__, __LINE__); \
  } while (0)
