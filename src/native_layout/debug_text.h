// How the "[panes] " lines write numbers: one decimal for geometry, and the debug and plain
// forms the lines have always used ("Some(56.0)", "None", "280", "12.5").
#pragma once

#include <optional>
#include <string>

#include "native_layout/slot_geometry.h"

namespace korvi::layout_text {

// Exactly one decimal: 791.99 -> "792.0".
std::string one_decimal(double value);
// Shortest form that reads back, with at least one decimal; exponent form below 1e-4 and
// from 1e16 on: 56 -> "56.0", 0.34 -> "0.34", 1e16 -> "1e16".
std::string debug_number(double value);
// Shortest form that reads back, never an exponent: 280 -> "280", 12.5 -> "12.5".
std::string plain_number(double value);
// "Some(56.0)" or "None".
std::string debug_optional(const std::optional<double>& value);
// "Workspace" or "HostFullscreen".
std::string debug_mode(LayoutMode mode);

}  // namespace korvi::layout_text
