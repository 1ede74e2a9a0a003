/*
 * Implements the host page's three layout commands on the shared manager. set_metrics validates,
 * stores the metrics and marks the slot stale under the lock, then applies outside it. set_mode
 * stores the mode and applies. debug_state copies the state under the lock and computes the slot
 * from that copy. When apply_layout fails, its error becomes the command's error, but the stored
 * metrics or mode stay.
 */
#include "native_layout/layout_commands.h"

#include <cmath>

#include "switches/switches.h"
#include "native_layout/debug_text.h"
#include "platform/core/stderr.h"

namespace korvi {

namespace {

using platform::Json;

// A negative zero top band passes: it compares equal to zero.
bool valid_metrics(const LayoutMetrics& metrics) {
  // An absent top band is allowed; a present one must be finite and not negative. min_width must
  // be finite and at least 1, and the other fields are not checked here.
  if (metrics.top_height && (!std::isfinite(*metrics.top_height) || *metrics.top_height < 0)) return false;
  return std::isfinite(metrics.min_width) && metrics.min_width >= 1;
}

Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Result<Json> pane_layout_set_metrics(const platform::AppHandle& app, NativeWebviewLayoutManager& manager,
                                     const LayoutMetrics& metrics) {
  if (!valid_metrics(metrics)) {
    using namespace layout_text;
    // Always written: a host page that reports nonsense is worth seeing without the debug switch.
    write_stderr("[panes] 拒绝几何上报 PANE_LAYOUT_INVALID_METRICS: top_height=" + debug_optional(metrics.top_height) +
                 " min_width=" + plain_number(metrics.min_width) + " left_width=" +
                 debug_optional(metrics.left_width) + " pane_width=" + debug_optional(metrics.pane_width) +
                 " bottom_height=" + plain_number(metrics.bottom_height) + "\n");
    return fail("PANE_LAYOUT_INVALID_METRICS");
  }
  {
    std::lock_guard lock(manager.mutex);
    manager.metrics = metrics;
    // A stale slot makes apply_layout place every pane again, even when the new slot differs from
    // the old one by less than half a pixel.
    manager.applied_slot = StaleSlot{};
  }
  // The lock is released first because apply_layout takes the same non-recursive mutex in
  // take_snapshot; holding it here would deadlock.
  KORVI_TRY(apply_layout(manager, app));
  return Json(nullptr);
}

Result<Json> pane_layout_set_mode(const platform::AppHandle& app, NativeWebviewLayoutManager& manager,
                                  const std::string& mode) {
  LayoutMode chosen;
  if (mode == "workspace") chosen = LayoutMode::Workspace;
  else if (mode == "host-fullscreen") chosen = LayoutMode::HostFullscreen;
  else return fail("PANE_LAYOUT_INVALID_MODE");
  // The mode is stored without invalidating the slot; apply_layout itself hides the panes and
  // focuses the host in HostFullscreen.
  set_layout_mode(manager, chosen);
  KORVI_TRY(apply_layout(manager, app));
  return Json(nullptr);
}

Result<Json> pane_layout_debug_state(const platform::Window& window, NativeWebviewLayoutManager& manager) {
  // The window size is read before the lock, so no window call happens while it is held.
  auto size = logical_inner_size(window);
  if (!size) return fail(size.error());
  LayoutMode mode;
  LayoutMetrics metrics;
  std::size_t pane_count;
  bool native;
  {
    std::lock_guard lock(manager.mutex);
    mode = manager.mode;
    metrics = manager.metrics;
    pane_count = manager.panes.size();
    native = native_child_webviews_enabled();
  }
  // The slot is computed from the copied mode and metrics, after the lock is released.
  auto slot = compute_content_slot(mode, metrics, size->width, size->height).content_slot;
  Json reply = Json::object();
  // The mode is written back in the command's own spelling, which is the input that
  // pane_layout_set_mode accepts.
  reply["mode"] = mode == LayoutMode::Workspace ? "workspace" : "host-fullscreen";
  reply["metrics"] = Json{{"topHeight", optional_json(metrics.top_height)},
                          {"leftWidth", optional_json(metrics.left_width)},
                          {"paneWidth", optional_json(metrics.pane_width)},
                          {"paneRatio", optional_json(metrics.pane_ratio)},
                          {"bottomHeight", metrics.bottom_height},
                          {"minWidth", metrics.min_width},
                          {"scaleFactor", optional_json(metrics.scale_factor)}};
  reply["contentSlot"] =
      slot ? Json{{"x", slot->x}, {"y", slot->y}, {"width", slot->width}, {"height", slot->height}} : Json(nullptr);
  reply["windowWidth"] = size->width;
  reply["windowHeight"] = size->height;
  reply["nativeEnabled"] = native;
  // This counts recorded entries, whether or not they are shown.
  reply["paneCount"] = pane_count;
  return reply;
}

}  // namespace korvi
