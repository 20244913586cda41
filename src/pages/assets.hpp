#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/asset_table.hpp"

namespace pages {

// The decompressed bytes of one entry, fresh on every call (nothing is cached); none when the key
// is not in the table or its stream does not decompress.
std::optional<std::string> asset_lookup(std::string_view key);
std::optional<std::string> asset_lookup(const AssetTable& table, std::string_view key);

// Every key of the table.
std::vector<std::string> asset_keys();
std::vector<std::string> asset_keys(const AssetTable& table);

// The global script hashes followed by the inline-script hashes of `page_key` (only the global
// ones for a key without inline scripts).
std::vector<std::string> page_csp_hashes(std::string_view page_key);
std::vector<std::string> page_csp_hashes(const AssetTable& table, std::string_view page_key);

// The media type a response of this key carries, by the file's kind.
std::string_view media_type(std::string_view key);

}  // namespace pages
