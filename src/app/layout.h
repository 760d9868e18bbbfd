#pragma once
// Where the four views sit in the window. Bars are 35 (top) and 22 (bottom)
// logical pixels; bounds are physical pixels.
#include <cstdint>
#include <optional>

#include "base/shell.h"

namespace korvalinde {

inline constexpr double kTopBarHeight = 35.0;
inline constexpr double kBottomBarHeight = 22.0;
inline constexpr double kDefaultScale = 1.0;
inline constexpr std::uint32_t kInitialWidth = 1500;
inline constexpr std::uint32_t kInitialHeight = 920;

struct ViewLayout {
  Bounds top;
  Bounds bottom;
  std::optional<Bounds> content;  // absent: content keeps its last bounds
  Bounds overlay;
};

// Truncation toward zero, saturated to the signed 32-bit range; NaN gives 0.
std::int32_t to_i32_saturated(double value);
// Truncation toward zero, clamped to 0 … 4294967295; NaN gives 0.
std::uint32_t to_u32_clamped(double value);

// The window's first place on a screen whose free area (without panels and
// docks) is `available`, all in logical pixels: nothing (the system places a
// window of kInitialWidth × kInitialHeight) when that size fits, else a size
// shrunk to the free area, centred in it, so that no control sits off-screen.
std::optional<Bounds> fitted_window(const Bounds& available);

// The bounds given when the views are first created.
ViewLayout initial_layout(double scale, std::uint32_t width, std::uint32_t height);
// The bounds applied on every resize of the window.
ViewLayout resized_layout(double scale, std::uint32_t width, std::uint32_t height);

}  // namespace korvalinde
