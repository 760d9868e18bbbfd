/*
 * Turns the window size and display scale into bounds for the top bar, bottom bar, content view
 * and overlay. It also picks a shrunken, centred first window when the screen is too small. The
 * two converters keep scaled doubles from overflowing the integer fields of Bounds. initial_layout
 * and resized_layout differ in how they treat a window shorter than both bars: only the resized
 * layout can leave content out.
 */
#include "app/layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvalinde {

std::int32_t to_i32_saturated(double value) {
  if (std::isnan(value)) return 0;
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  // The range is checked in double before the cast, because casting an out-of-range double to an
  // integer is undefined.
  if (value <= low) return low;
  if (value >= high) return high;
  return static_cast<std::int32_t>(value);
}

std::uint32_t to_u32_clamped(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  constexpr auto high = std::numeric_limits<std::uint32_t>::max();
  if (value >= high) return high;
  return static_cast<std::uint32_t>(value);
}

std::optional<Bounds> fitted_window(const Bounds& available) {
  // Placement is left to the system only when both sides fit; one short side is enough to shrink
  // and centre.
  if (available.width >= kInitialWidth && available.height >= kInitialHeight) return std::nullopt;
  if (available.width == 0 || available.height == 0) return std::nullopt;  // no screen known
  const std::uint32_t width = std::min(kInitialWidth, available.width);
  const std::uint32_t height = std::min(kInitialHeight, available.height);
  // The min above makes room at least size, so the unsigned difference never wraps. For example, a
  // free area of 1920 × 800 at (0, 0) gives 1500 × 800, placed at x = (1920 − 1500) / 2 = 210 and
  // y = 0.
  const auto centred = [](std::int32_t start, std::uint32_t room, std::uint32_t size) {
    return static_cast<std::int32_t>(start + static_cast<std::int64_t>((room - size) / 2));
  };
  return Bounds{centred(available.x, available.width, width), centred(available.y, available.height, height), width,
                height};
}

ViewLayout initial_layout(double scale, std::uint32_t width, std::uint32_t height) {
  const std::int32_t top = to_i32_saturated(kTopBarHeight * scale);
  // At scale 2 the bars take 70 and 44 pixels, so content starts at y 70 and is the height minus
  // 114 tall.
  const std::int32_t both = to_i32_saturated((kTopBarHeight + kBottomBarHeight) * scale);
  ViewLayout layout;
  // Unsigned subtraction wraps, as the creation arithmetic always has.
  layout.content = Bounds{0, top, width, height - static_cast<std::uint32_t>(both)};
  layout.top = Bounds{0, 0, width, to_u32_clamped(kTopBarHeight * scale)};
  layout.bottom = Bounds{0, to_i32_saturated(static_cast<double>(height) - kBottomBarHeight * scale), width,
                         to_u32_clamped(kBottomBarHeight * scale)};
  layout.overlay = Bounds{0, 0, width, height};
  return layout;
}

ViewLayout resized_layout(double scale, std::uint32_t width, std::uint32_t height) {
  const std::int32_t top = to_i32_saturated(kTopBarHeight * scale);
  const std::int32_t bottom = to_i32_saturated(kBottomBarHeight * scale);
  // The arithmetic is signed 64-bit, so a window shorter than both bars gives a height of zero or
  // less. Content is then left out and keeps its last bounds.
  const std::int64_t content_height = static_cast<std::int64_t>(height) - top - bottom;
  ViewLayout layout;
  layout.top = Bounds{0, 0, width, static_cast<std::uint32_t>(top)};
  layout.bottom =
      Bounds{0, to_i32_saturated(static_cast<double>(height) - bottom), width, static_cast<std::uint32_t>(bottom)};
  if (content_height > 0) {
    layout.content = Bounds{0, top, width, static_cast<std::uint32_t>(content_height)};
  }
  layout.overlay = Bounds{0, 0, width, height};
  return layout;
}

}  // namespace korvalinde
