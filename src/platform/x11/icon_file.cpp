#include "platform/x11/icon_file.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.hpp"

namespace platform::x11 {
namespace {

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectDeleter>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, GObjectDeleter>;
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Beyond this an image cannot be a window icon (the directory itself stops at 256), and its
// pixels would only cost memory and an oversized property.
constexpr int max_side = 1024;

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

PixbufPtr decode(std::string_view data, const char* type) {
  GError* raw = nullptr;
  LoaderPtr loader(gdk_pixbuf_loader_new_with_type(type, &raw));
  ErrorPtr error(raw);
  if (!loader) return nullptr;
  bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(data.data()), data.size(), &raw);
  error.reset(raw);
  raw = nullptr;
  // Closed in any case: a loader dropped while open complains.
  bool closed = gdk_pixbuf_loader_close(loader.get(), &raw);
  error.reset(raw);
  if (!written || !closed) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return nullptr;
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

bool append_image(Icon& icon, GdkPixbuf* pixbuf) {
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (width <= 0 || height <= 0 || width > max_side || height > max_side) return false;
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4))
    return false;
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  icon.data.push_back(static_cast<std::uint32_t>(width));
  icon.data.push_back(static_cast<std::uint32_t>(height));
  for (int y = 0; y < height; ++y) {
    const guchar* p = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < width; ++x, p += channels) {
      std::uint32_t a = alpha ? p[3] : 0xff;
      icon.data.push_back((a << 24) | (static_cast<std::uint32_t>(p[0]) << 16) |
                          (static_cast<std::uint32_t>(p[1]) << 8) | p[2]);
    }
  }
  return true;
}

}  // namespace

Result<Icon> icon_from_ico(std::string_view bytes) {
  constexpr std::size_t header = 6, entry_size = 16;
  if (bytes.size() < header || le16(bytes, 0) != 0 || le16(bytes, 2) != 1) return fail("not an icon file");
  std::size_t count = le16(bytes, 4);
  if (bytes.size() < header + count * entry_size) return fail("not an icon file");

  Icon icon;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view entry = bytes.substr(header + i * entry_size, entry_size);
    std::size_t size = le32(entry, 8), offset = le32(entry, 12);
    if (offset > bytes.size() || size > bytes.size() - offset || size == 0) continue;
    std::string_view data = bytes.substr(offset, size);
    PixbufPtr pixbuf;
    if (data.starts_with("\x89PNG\r\n\x1a\n")) {
      pixbuf = decode(data, "png");
    } else {
      // A bitmap image: the icon decoder reads it when it stands alone in a file of its own.
      std::string single("\0\0\1\0\1\0", header);
      single.append(entry.substr(0, 12));
      constexpr char at[4] = {static_cast<char>(header + entry_size), 0, 0, 0};
      single.append(at, sizeof at);
      single.append(data);
      pixbuf = decode(single, "ico");
    }
    if (pixbuf) append_image(icon, pixbuf.get());
  }
  if (icon.data.empty()) return fail("no usable image in the icon file");
  return icon;
}

Result<Icon> load_icon_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  return icon_from_ico(*bytes);
}

}  // namespace platform::x11
