#include "native_layout/slot_geometry.h"

#include <algorithm>

namespace korvi {

namespace {
constexpr double kDefaultPaneRatio = 0.34;
}

SlotGeometry compute_content_slot(LayoutMode mode, const LayoutMetrics& metrics, double width, double height) {
  using std::max;
  using std::min;
  // 1. The host web view always covers the whole client area.
  SlotGeometry geometry;
  // Written so that a size that is not a number also falls to 1.
  const double W = width >= 1 ? width : 1.0;
  const double H = height >= 1 ? height : 1.0;
  geometry.window_width = W;
  geometry.window_height = H;
  geometry.host_rect = {0, 0, W, H};
  // 2. No slot while the host page is alone or has not reported its top band.
  if (mode == LayoutMode::HostFullscreen || !metrics.top_height) return geometry;
  // 3.-5. The preferred width, kept between the smallest pane and the room it leaves.
  const double m = max(metrics.min_width, 1.0);
  const double p = metrics.pane_width ? *metrics.pane_width : metrics.pane_ratio.value_or(kDefaultPaneRatio) * W;
  const double g = min(max(p, m), max(W - m, 1.0));
  // 6. A fixed left edge, else against the right edge; always inside the window.
  const double l0 = metrics.left_width ? *metrics.left_width : max(W - g, 0.0);
  const double L = min(max(W - 1, 0.0), max(l0, 0.0));
  // 7.-8. A given pane width is only kept between 1 and the room right of the edge.
  const double room = max(W - L, 1.0);
  const double e = metrics.pane_width ? *metrics.pane_width : g;
  const double slot_width = min(room, max(e, 1.0));
  // 9.-10. Below the top band, above the bottom inset.
  const double T = min(H, max(*metrics.top_height, 0.0));
  const double below = H - T;
  const double slot_height = max(below - min(max(below, 0.0), max(metrics.bottom_height, 0.0)), 1.0);
  // 11.
  geometry.content_slot = PaneRect{L, T, slot_width, slot_height};
  return geometry;
}

}  // namespace korvi
