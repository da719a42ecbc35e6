/*
 * Decodes each embedded PNG icon with the GDK pixbuf decoder. Each image must be square at its
 * nominal size, with four bytes per pixel. At fixed points of the mark's 100 by 100 view box it
 * must have the expected colour. Alpha may be off by 8 levels and each colour channel by 12, which
 * allows for the antialiasing of each size.
 */
#include "desktop_icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/gtk/png_decoder.h"

namespace vandrel::desktop {
namespace {

struct Rgba {
  int r, g, b, a;
};

constexpr Rgba kSquare = {0x15, 0x16, 0x1a, 255};
constexpr Rgba kTopBar = {0xb8, 0x57, 0x2d, 255};
constexpr Rgba kBar = {0xf4, 0xf0, 0xe9, 255};
constexpr Rgba kTransparent = {0, 0, 0, 0};

// A point of the mark's 100 x 100 view box whose pixel lies wholly inside one shape at every size.
struct Sample {
  double x, y;
  Rgba want;
};

TEST(DesktopIconsTest, EmbeddedImagesShowTheMarkAtTheirSize) {
  struct Case {
    std::string_view png;
    uint32_t size;
  };
  const Case cases[] = {
      {icons::icon_16_png, 16}, {icons::icon_24_png, 24}, {icons::icon_32_png, 32},
      {icons::icon_48_png, 48}, {icons::icon_64_png, 64}, {icons::icon_256_png, 256},
  };
  const Sample samples[] = {
      {0, 0, kTransparent},  // outside the rounded corner
      {50, 93.75, kSquare},  // below the bars
      {50, 23, kTopBar},    {40, 41, kBar},
      {28, 77, kBar},       {60, 77, kSquare},  // right of the shortest bar
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Result<shell::RgbaImage> image = shell::gtk::decode_png_with_gdk_pixbuf(c.png);
    ASSERT_TRUE(image.has_value()) << image.error().text();
    ASSERT_EQ(image->width, c.size);
    ASSERT_EQ(image->height, c.size);
    ASSERT_EQ(image->rgba.size(), size_t{c.size} * c.size * 4);
    for (const Sample& s : samples) {
      SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y));
      // View-box coordinates are scaled and truncated to a pixel index. For example, y 93.75 at
      // size 16 gives row 15, the last row.
      auto column = static_cast<size_t>(s.x * c.size / 100);
      auto row = static_cast<size_t>(s.y * c.size / 100);
      // Pixels are stored row by row, four bytes each, in R, G, B, A order.
      const uint8_t* pixel = &image->rgba[(row * c.size + column) * 4];
      EXPECT_NEAR(pixel[3], s.want.a, 8);
      // A transparent pixel's colour bytes are not checked.
      if (s.want.a == 0) continue;
      EXPECT_NEAR(pixel[0], s.want.r, 12);
      EXPECT_NEAR(pixel[1], s.want.g, 12);
      EXPECT_NEAR(pixel[2], s.want.b, 12);
    }
  }
}

}  // namespace
}  // namespace vandrel::desktop
