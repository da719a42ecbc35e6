/*
 * Decodes PNG bytes into a tightly packed RGBA image through a gdk-pixbuf loader fixed to the PNG
 * type. The bytes are written in one call, and the loader is closed before its pixbuf is taken.
 * Alpha is then added so every result has four 8-bit channels. Each failure releases what was made
 * and returns a message naming the cause.
 */
#include "shell/gtk/png_decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <string>

namespace vandrel::shell::gtk {
namespace {

// Frees the GError it reads, so each error must reach it only once; a null error gives "unknown
// error".
std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

Result<RgbaImage> decode_png_with_gdk_pixbuf(std::string_view bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) return fail("cannot decode PNG images: " + take_message(error));
  bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                         bytes.size(), &error);
  if (!written) {
    // The write's error is the one reported, so the close's own error is not collected.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail("invalid PNG image: " + take_message(error));
  }
  // Closing ends the decode, so a truncated image fails here rather than in the write.
  if (!gdk_pixbuf_loader_close(loader, &error)) {
    g_object_unref(loader);
    return fail("invalid PNG image: " + take_message(error));
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (decoded == nullptr) {
    g_object_unref(loader);
    return fail("invalid PNG image: no picture in the file");
  }
  // Always four 8-bit channels afterwards; gdk-pixbuf keeps alpha unpremultiplied.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  // `rgba` is a new pixbuf of its own, so the loader, which owns `decoded`, can be released now.
  g_object_unref(loader);
  if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8 ||
      gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba != nullptr) g_object_unref(rgba);
    return fail("invalid PNG image: unsupported pixel format");
  }
  RgbaImage image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  const size_t row_bytes = size_t{image.width} * 4;
  const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(rgba));
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // Pixbuf rows lie `stride` bytes apart, which may be more than width × 4, so only each row's
  // pixel bytes are copied: a 3-pixel row gives 12.
  image.rgba.resize(row_bytes * image.height);
  for (uint32_t y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + y * row_bytes, pixels + y * stride, row_bytes);
  g_object_unref(rgba);
  return image;
}

}  // namespace vandrel::shell::gtk
