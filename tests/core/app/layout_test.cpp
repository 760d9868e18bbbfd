/*
 * initial_layout and resized_layout split a window into a top bar, a bottom bar and the content
 * between them, with the overlay covering the whole window; at scale 1 the bars are 35 and 22
 * pixels tall. fitted_window decides where the first window goes within a given screen area.
 */
#include "app/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvalinde {
namespace {

struct LayoutCase {
  const char* name;
  double scale;
  std::uint32_t width, height;
  Bounds top, bottom;
  std::optional<Bounds> content;
  Bounds overlay;
};

void expect_layout(const LayoutCase& c, const ViewLayout& got) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(got.top, c.top);
  EXPECT_EQ(got.bottom, c.bottom);
  EXPECT_EQ(got.content, c.content);
  EXPECT_EQ(got.overlay, c.overlay);
}

TEST(Layout, InitialCreation) {
  const LayoutCase cases[] = {
      {"scale 1", 1.0, 1500, 920, {0, 0, 1500, 35}, {0, 898, 1500, 22}, Bounds{0, 35, 1500, 863}, {0, 0, 1500, 920}},
      // At 1.25 creation truncates 71.25 and 1150 - 27.5 differently from the resize rule.
      {"scale 1.25",
       1.25,
       1875,
       1150,
       {0, 0, 1875, 43},
       {0, 1122, 1875, 27},
       Bounds{0, 43, 1875, 1079},
       {0, 0, 1875, 1150}},
  };
  for (const auto& c : cases) expect_layout(c, initial_layout(c.scale, c.width, c.height));
}

// At 1.25 the bars are 43 and 27 pixels (43.75 and 27.5 truncated); resizing puts the bottom bar
// at 1150 - 27 = 1123 and leaves 1080 pixels of content, one more than at creation.
TEST(Layout, Resize) {
  // Content is absent when the bars leave no pixel for it (57 = 35 + 22), and the bottom bar then
  // sits directly under the top bar; at zero height it moves above the window to y -22.
  const LayoutCase cases[] = {
      {"scale 1", 1.0, 1500, 920, {0, 0, 1500, 35}, {0, 898, 1500, 22}, Bounds{0, 35, 1500, 863}, {0, 0, 1500, 920}},
      {"scale 1.25",
       1.25,
       1875,
       1150,
       {0, 0, 1875, 43},
       {0, 1123, 1875, 27},
       Bounds{0, 43, 1875, 1080},
       {0, 0, 1875, 1150}},
      {"too short for content", 1.0, 800, 57, {0, 0, 800, 35}, {0, 35, 800, 22}, std::nullopt, {0, 0, 800, 57}},
      {"one pixel of content", 1.0, 800, 58, {0, 0, 800, 35}, {0, 36, 800, 22}, Bounds{0, 35, 800, 1}, {0, 0, 800, 58}},
      {"zero size", 1.0, 0, 0, {0, 0, 0, 35}, {0, -22, 0, 22}, std::nullopt, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) expect_layout(c, resized_layout(c.scale, c.width, c.height));
}

// Conversions truncate toward zero, turn NaN into 0, and clamp to the target range, so negative
// values become 0 for unsigned.
TEST(Layout, ConversionsSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_i32_saturated(nan), 0);
  EXPECT_EQ(to_i32_saturated(-2.9), -2);
  EXPECT_EQ(to_i32_saturated(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_i32_saturated(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(to_u32_clamped(nan), 0u);
  EXPECT_EQ(to_u32_clamped(-5.0), 0u);
  EXPECT_EQ(to_u32_clamped(1e12), std::numeric_limits<std::uint32_t>::max());
}

TEST(Layout, TheFirstWindowFitsTheScreen) {
  struct Case {
    const char* name;
    Bounds available;
    std::optional<Bounds> expected;
  };
  // The first window is 1500 by 920. No placement is chosen when that fits or the screen is
  // unknown. Otherwise an axis that does not fit shrinks to the screen and the other is centred:
  // width 1600 gives x (1600 - 1500) / 2 = 50, and height 1000 at y 20 gives y 20 + 40 = 60.
  const Case cases[] = {
      {"a large screen places it itself", {0, 0, 1920, 1040}, std::nullopt},
      {"exactly the size", {0, 0, 1500, 920}, std::nullopt},
      {"a small screen: shrunk and centred", {0, 0, 1280, 720}, Bounds{0, 0, 1280, 720}},
      {"a panel on top and a second screen on the left", {1366, 27, 1366, 741}, Bounds{1366, 27, 1366, 741}},
      {"only too low", {0, 0, 1600, 860}, Bounds{50, 0, 1500, 860}},
      {"only too narrow", {10, 20, 1440, 1000}, Bounds{10, 60, 1440, 920}},
      {"no screen known", {0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fitted_window(c.available), c.expected);
  }
}

}  // namespace
}  // namespace korvalinde
