// The layout mode and the pure slot computation: where the host web view and the pane web
// views go in window "main". Everything is in logical pixels as doubles, never rounded.
#pragma once

#include <optional>

#include "native_layout/layout_metrics.h"

namespace korvi {

// Workspace: the panes share the window with the host page. HostFullscreen: the host page
// alone, panes hidden.
enum class LayoutMode { Workspace, HostFullscreen };

// Origin at the top left of the window's client area.
struct PaneRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PaneRect&) const = default;
};

struct SlotGeometry {
  double window_width = 1;   // the given width, at least 1
  double window_height = 1;  // the given height, at least 1
  PaneRect host_rect;        // always (0, 0, window_width, window_height)
  std::optional<PaneRect> content_slot;  // none in HostFullscreen or before the top band is known
};

// Every rectangle it gives is at least 1 by 1, whatever the metrics hold.
SlotGeometry compute_content_slot(LayoutMode mode, const LayoutMetrics& metrics, double width, double height);

}  // namespace korvi
