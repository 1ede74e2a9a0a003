// Owned pane windows: attached to the host window, placed in physical pixels, moved along
// when the host window moves.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pane_relay/pane_relay.h"
#include "platform/core/stderr.h"

namespace korvi {

namespace {

// Both limits are exactly representable as doubles, so the comparisons below are exact.
constexpr double kI32Min = double(std::numeric_limits<std::int32_t>::min());
constexpr double kI32Max = double(std::numeric_limits<std::int32_t>::max());

// Rounded halves away from zero, saturated to 32 bits; not a number gives 0.
std::int32_t to_physical(double value) {
  // For example, 2.5 gives 3, -2.5 gives -3, 3e9 gives the 32-bit maximum, and infinities saturate
  // the same way.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= kI32Min) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= kI32Max) return std::numeric_limits<std::int32_t>::max();
  return std::int32_t(rounded);
}

std::int32_t saturate(std::int64_t value) {
  return std::int32_t(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}

// A negative physical extent becomes 0.
std::uint32_t extent(std::int32_t value) { return value < 0 ? 0 : std::uint32_t(value); }

void report_follow_failure(const std::string& label) {
  const std::string line = "[panes] failed to follow host move: " + label + "\n";
  write_stderr(line);
}

}  // namespace

Status set_window_owner(const platform::Window& pane, const platform::Window& host) { return pane.set_owner(host); }

Status set_window_bounds(const platform::Window& window, double x, double y, double width, double height,
                         std::optional<double> scale) {
  double s = 0;
  // A scale of 0, below 0, not a number or infinite falls back to the window's own factor, whose
  // failure text is returned. For example, at scale 1.5, x 10.3 gives 15.45, which rounds to 15,
  // and width 0.4 becomes 1, then 1.5, then 2.
  if (scale && *scale > 0 && std::isfinite(*scale)) {
    s = *scale;
  } else {
    auto own = window.scale_factor();
    if (!own) return fail(own.error());
    s = *own;
  }
  // The minimum of one logical pixel applies before scaling.
  const platform::PhysicalRect rect{{to_physical(x * s), to_physical(y * s)},
                                    {extent(to_physical(std::max(width, 1.0) * s)),
                                     extent(to_physical(std::max(height, 1.0) * s))}};
  return window.set_outer_rect(rect);
}

void follow_host_move(const platform::AppHandle& app, std::int32_t x, std::int32_t y) {
  auto& state = app.state<PaneRelayState>();
  std::optional<platform::PhysicalPosition> old;
  {
    // The lock is held only to swap the stored position; all window calls come after it is
    // released.
    auto locked = lock_relay_state(state);
    old = locked->host_position;
    locked->host_position = platform::PhysicalPosition{x, y};
  }
  // The first reported position only sets the baseline and moves nothing.
  if (!old) return;
  // In 64 bits, so that a jump across the whole coordinate range cannot overflow.
  const std::int64_t dx = std::int64_t(x) - old->x;
  const std::int64_t dy = std::int64_t(y) - old->y;
  if (dx == 0 && dy == 0) return;
  for (const auto& window : app.webview_windows()) {
    if (!is_pane_label(window.label())) continue;
    auto rect = window.outer_rect();
    // A window whose rectangle cannot be read or set is reported, and the loop goes on with the
    // rest.
    if (!rect) {
      report_follow_failure(window.label());
      continue;
    }
    // The shifted position saturates to 32 bits, and each side keeps at least 1 physical pixel.
    const platform::PhysicalRect moved{
        {saturate(rect->position.x + dx), saturate(rect->position.y + dy)},
        {std::max<std::uint32_t>(rect->size.width, 1), std::max<std::uint32_t>(rect->size.height, 1)}};
    if (!window.set_outer_rect(moved)) report_follow_failure(window.label());
  }
}

Status emit_host_layout(const platform::AppHandle& app, std::string_view target_label) {
  return app.emit_to(target_label, "pane-host-layout", nullptr);
}

}  // namespace korvi
