#pragma once

#include <string_view>

#include "base/error/error.h"
#include "shell/application_context.h"

namespace vandrel::shell::gtk {

// Decodes a PNG file with gdk-pixbuf into straight (not premultiplied) RGBA rows, top to bottom;
// an image without alpha becomes opaque. Needs no GTK initialisation. Any thread.
Result<RgbaImage> decode_png_with_gdk_pixbuf(std::string_view bytes);

}  // namespace vandrel::shell::gtk
