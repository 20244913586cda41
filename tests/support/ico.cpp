#include "support/ico.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <stdexcept>

namespace testsupport {
namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string png_of(const IcoImage& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.size, image.size);
  // gdk_pixbuf_fill takes 0xRRGGBBAA.
  gdk_pixbuf_fill(pixbuf, (image.argb << 8) | (image.argb >> 24));
  gchar* buffer = nullptr;
  gsize size = 0;
  bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!ok) throw std::runtime_error("cannot make a PNG image");
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

std::string bitmap_of(const IcoImage& image) {
  std::string out;
  const std::uint32_t n = static_cast<std::uint32_t>(image.size);
  const std::uint32_t mask_row = (n + 31) / 32 * 4;
  put32(out, 40);
  put32(out, n);
  put32(out, 2 * n);  // the colour rows and the mask rows together
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, n * n * 4 + mask_row * n);
  for (int i = 0; i < 4; ++i) put32(out, 0);
  for (std::uint32_t i = 0; i < n * n; ++i) put32(out, image.argb);  // BGRA in the file's byte order
  out.append(mask_row * n, '\0');
  return out;
}

}  // namespace

std::string make_ico(const std::vector<IcoImage>& images) {
  std::vector<std::string> data;
  for (const auto& image : images) data.push_back(image.png ? png_of(image) : bitmap_of(image));
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    auto side = static_cast<char>(images[i].size >= 256 ? 0 : images[i].size);
    out += side;
    out += side;
    out += '\0';
    out += '\0';
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(data[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(data[i].size());
  }
  for (const auto& d : data) out += d;
  return out;
}

std::vector<std::uint32_t> icon_layout(const std::vector<IcoImage>& images) {
  std::vector<std::uint32_t> out;
  for (const auto& image : images) {
    out.push_back(static_cast<std::uint32_t>(image.size));
    out.push_back(static_cast<std::uint32_t>(image.size));
    out.insert(out.end(), static_cast<std::size_t>(image.size) * static_cast<std::size_t>(image.size), image.argb);
  }
  return out;
}

}  // namespace testsupport
