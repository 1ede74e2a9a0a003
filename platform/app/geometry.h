// Geometry and colour values shared by windows and web views. Logical pixels are device
// independent; physical pixels are logical times the window's scale factor.
#pragma once

#include <cstdint>
#include <vector>

namespace korvi::platform {

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct LogicalRect {
  LogicalPosition position;
  LogicalSize size;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A window's place on the screen: its outer top-left corner and its size, physical pixels.
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
};

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  bool operator==(const Rgba&) const = default;
};

// An RGBA image, rows from the top, 4 bytes a pixel.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Whether a child web view follows its window's size changes.
enum class Resize { Off, On };

// Whether a window takes mouse input or lets it pass through to what lies below.
enum class CursorEvents { Take, Ignore };

// Whether the desktop draws a shadow around a window.
enum class Shadow { Off, On };

}  // namespace korvi::platform
