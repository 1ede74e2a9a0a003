#include <algorithm>
#include <cmath>
#include <vector>

#include "switches/switches.h"
#include "native_layout/debug_text.h"
#include "native_layout/layout_manager.h"
#include "platform/core/stderr.h"

namespace korvi {

namespace {

using platform::LogicalRect;
using platform::Webview;

// Changes below half a logical pixel are not worth a re-layout.
bool moved(const PaneRect& a, const PaneRect& b) {
  return std::fabs(a.x - b.x) >= 0.5 || std::fabs(a.y - b.y) >= 0.5 || std::fabs(a.width - b.width) >= 0.5 ||
         std::fabs(a.height - b.height) >= 0.5;
}

bool slot_changed(const AppliedSlot& applied, const std::optional<PaneRect>& slot) {
  if (std::holds_alternative<StaleSlot>(applied)) return true;
  const auto& old = std::get<std::optional<PaneRect>>(applied);
  if (old.has_value() != slot.has_value()) return true;
  return old && moved(*old, *slot);
}

LogicalRect at_least_one_pixel(const PaneRect& rect) {
  return {{rect.x, rect.y}, {std::max(rect.width, 1.0), std::max(rect.height, 1.0)}};
}

const Webview* find_webview(const std::vector<Webview>& webviews, const std::string& label) {
  for (const auto& webview : webviews) {
    if (webview.label() == label) return &webview;
  }
  return nullptr;
}

struct Snapshot {
  LayoutMode mode;
  LayoutMetrics metrics;
  std::optional<PaneRect> applied_host;
  AppliedSlot applied_slot;
  std::optional<std::string> active_pane;
  std::vector<std::pair<std::string, PaneEntry>> panes;
};

Snapshot take_snapshot(NativeWebviewLayoutManager& manager) {
  std::lock_guard lock(manager.mutex);
  return Snapshot{manager.mode,         manager.metrics,
                  manager.applied_host, manager.applied_slot,
                  manager.active_pane,  {manager.panes.begin(), manager.panes.end()}};
}

void write_slot_lines(const Snapshot& state, const std::optional<PaneRect>& slot, platform::LogicalSize logical,
                      const std::vector<Webview>& webviews) {
  using namespace layout_text;
  const std::string tail = "窗口=" + one_decimal(logical.width) + "x" + one_decimal(logical.height) +
                           " top_height=" + debug_optional(state.metrics.top_height) +
                           " mode=" + debug_mode(state.mode) + "\n";
  if (slot) {
    write_stderr("[panes] 落位 slot=(" + one_decimal(slot->x) + "," + one_decimal(slot->y) + "," +
                 one_decimal(slot->width) + "x" + one_decimal(slot->height) + ") " + tail);
  } else {
    write_stderr("[panes] 无内容槽（几何未知或全屏）" + tail);
  }
  if (!layout_debug_enabled()) return;
  for (const auto& webview : webviews) {
    auto bounds = webview.bounds();
    std::string shown = "None";
    if (bounds) {
      shown = "Some((" + debug_number(bounds->position.x) + ", " + debug_number(bounds->position.y) + ", " +
              debug_number(bounds->size.width) + ", " + debug_number(bounds->size.height) + "))";
    }
    write_stderr("[panes] 句柄 label=" + webview.label() + " bounds=" + shown + "\n");
  }
}

}  // namespace

Result<platform::LogicalSize> logical_inner_size(const platform::Window& window) {
  auto size = window.inner_size();
  if (!size) return fail(size.error());
  auto scale = window.scale_factor();
  if (!scale) return fail(scale.error());
  // Also a scale that is not a number counts as the smallest one.
  const double divisor = *scale > 0.01 ? *scale : 0.01;
  return platform::LogicalSize{size->width / divisor, size->height / divisor};
}

Status apply_layout(NativeWebviewLayoutManager& manager, const platform::AppHandle& app) {
  // 1. Owned pane windows place themselves.
  if (!native_child_webviews_enabled()) return {};
  // 2.
  auto window = app.get_window("main");
  if (!window) return fail("PANE_LAYOUT_HOST_NOT_FOUND");
  auto size = logical_inner_size(*window);
  if (!size) return fail(size.error());
  const platform::LogicalSize logical = *size;
  // 3. The state is copied out so that no lock is held across the web-view calls.
  const Snapshot state = take_snapshot(manager);
  // 4.
  const SlotGeometry geometry = compute_content_slot(state.mode, state.metrics, logical.width, logical.height);
  const std::optional<PaneRect>& slot = geometry.content_slot;
  const std::vector<Webview> webviews = window->webviews();
  // 5.
  const bool host_changed = !state.applied_host || moved(*state.applied_host, geometry.host_rect);
  // 6. The host web view covers the client area, and is alone in front when fullscreen.
  if (const Webview* host = find_webview(webviews, "main-host")) {
    if (host_changed) KORVI_TRY(host->set_bounds(at_least_one_pixel(geometry.host_rect)));
    if (state.mode == LayoutMode::HostFullscreen) {
      KORVI_TRY(host->show());
      KORVI_TRY(host->focus());
    }
  }
  // 7.-8.
  const bool place_panes = slot_changed(state.applied_slot, slot);
  if (place_panes && layout_debug_enabled()) write_slot_lines(state, slot, logical, webviews);
  // 9. Every visible pane gets the whole slot. They are taken in the window's order, in
  // which each web view is drawn over the ones before it: the last visible one is the one a
  // person sees, and becomes the active pane that gets the keyboard.
  bool focus_needed = host_changed;
  std::optional<std::string> active;
  std::vector<std::pair<std::string, bool>> shown_now;
  for (const auto& webview : webviews) {
    const std::string& label = webview.label();
    auto recorded = std::ranges::find(state.panes, label, &std::pair<std::string, PaneEntry>::first);
    if (recorded == state.panes.end()) continue;
    const PaneEntry& entry = recorded->second;
    const Webview* pane = &webview;
    if (state.mode == LayoutMode::HostFullscreen || !slot) {
      (void)pane->hide();
      shown_now.emplace_back(label, false);
      continue;
    }
    if (place_panes) KORVI_TRY(pane->set_bounds(at_least_one_pixel(*slot)));
    if (entry.visible) {
      if (!entry.shown) {
        KORVI_TRY(pane->show());
        focus_needed = true;
      }
      active = label;
      shown_now.emplace_back(label, true);
    } else {
      if (entry.shown) KORVI_TRY(pane->hide());
      shown_now.emplace_back(label, false);
    }
  }
  // 10. A new active pane, or one that lost its place or was shown again, gets the focus.
  if (active && (!state.active_pane || *state.active_pane != *active || focus_needed)) {
    if (const Webview* pane = find_webview(webviews, *active)) {
      (void)pane->show();
      (void)pane->focus();
    }
  }
  // 11. Record what was applied; entries removed meanwhile stay removed.
  std::lock_guard lock(manager.mutex);
  manager.applied_host = geometry.host_rect;
  manager.applied_slot = slot;
  manager.active_pane = active;
  for (const auto& [label, shown] : shown_now) {
    auto entry = manager.panes.find(label);
    if (entry != manager.panes.end()) entry->second.shown = shown;
  }
  return {};
}

}  // namespace korvi
