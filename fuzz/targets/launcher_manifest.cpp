// The launcher manifest and the version rules: an accepted manifest reads back from its fields; a
// file name is only ever one plain name; a version list read from any text, written out again,
// reads as itself; and "newer" is a strict order whatever the two texts are.
#include <string>

#include "client/self_update.hpp"
#include "fuzz_support.hpp"

namespace {

std::string dotted(const std::vector<std::uint64_t>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? "." : "") + std::to_string(pieces[i]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  if (auto manifest = client::parse_launcher_manifest(text)) {
    common::json::Value same = common::json::Value::object();
    same["version"] = manifest->version;
    same["url"] = manifest->url;
    same["size"] = manifest->size;
    same["sha256"] = manifest->sha256;
    FUZZ_CHECK(fuzz::reads_back(*manifest, same, client::parse_launcher_manifest));
    if (auto name = client::installer_file_name(manifest->version)) {
      FUZZ_CHECK(name->starts_with("Marrowgate-Setup-") && name->ends_with(".exe"));
      // Dots inside the name are harmless ("Marrowgate-Setup-1.2..exe"); a separator is not.
      FUZZ_CHECK(name->find('/') == std::string::npos && name->find('\\') == std::string::npos);
      for (char c : *name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
  }

  // The text as one version, and cut in two as an offered and a current version.
  const auto pieces = client::parse_version(text);
  FUZZ_CHECK(!pieces.empty());
  FUZZ_CHECK(client::parse_version(dotted(pieces)) == pieces);
  FUZZ_CHECK(client::parse_version("v" + dotted(pieces)) == pieces);
  FUZZ_CHECK(!client::version_newer(text, text));
  const std::string_view a = text.substr(0, size / 2), b = text.substr(size / 2);
  const bool a_newer = client::version_newer(a, b), b_newer = client::version_newer(b, a);
  FUZZ_CHECK(!(a_newer && b_newer));
  if (!a_newer && !b_newer) FUZZ_CHECK(client::parse_version(a) == client::parse_version(b));
  return 0;
}
