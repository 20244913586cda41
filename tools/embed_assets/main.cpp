// Build step: turns every file below the given front-end folders into one entry of the asset
// table and writes the table as a C++ source file.
//   embed_assets --out FILE.cpp --name NAMESPACE::NAME DIR...
// A later folder may add files beside an earlier one's but not replace them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "embed_assets/embed.hpp"
#include "pages/asset_table.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written only when it changes, so that an unchanged front end recompiles nothing.
void write_if_changed(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    if (read_all(p) == text) return;
  }
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    fs::path out;
    std::string name = "pages::embedded_assets";
    std::vector<fs::path> dirs;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--out" && i + 1 < argc)
        out = argv[++i];
      else if (a == "--name" && i + 1 < argc)
        name = argv[++i];
      else
        dirs.emplace_back(a);
    }
    if (out.empty() || dirs.empty()) {
      std::fprintf(stderr, "usage: embed_assets --out FILE.cpp [--name NS::NAME] DIR...\n");
      return 2;
    }
    embed::Table table;
    std::set<std::string> keys;
    for (const auto& dir : dirs) {
      if (!fs::is_directory(dir)) throw std::runtime_error("not a folder: " + dir.string());
      std::vector<fs::path> files;
      for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
      for (const auto& file : files) {
        std::string key = "/" + fs::relative(file, dir).generic_string();
        if (!keys.insert(key).second) throw std::runtime_error("two files for " + key);
        embed::add_file(table, key, read_all(file), pages::style_nonce_placeholder);
      }
    }
    embed::finish(table);
    write_if_changed(out, embed::generate_source(table, name));
    return 0;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "embed_assets: %s\n", ex.what());
    return 1;
  }
}
