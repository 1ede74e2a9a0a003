/*
 * Lock-guarded changes to the layout manager's state. None of them calls apply_layout, so the web
 * views change only when a caller applies the layout afterwards.
 */
#include "native_layout/layout_manager.h"

namespace korvi {

void upsert_pane(NativeWebviewLayoutManager& manager, const std::string& label, PaneVisibility visibility) {
  std::lock_guard lock(manager.mutex);
  // With shown false, the next apply calls show() on a visible pane and asks for the focus.
  manager.panes[label] = PaneEntry{visibility == PaneVisibility::Visible, false};
}

void remove_pane(NativeWebviewLayoutManager& manager, const std::string& label) {
  std::lock_guard lock(manager.mutex);
  manager.panes.erase(label);
}

void set_pane_visible(NativeWebviewLayoutManager& manager, const std::string& label, PaneVisibility visibility) {
  std::lock_guard lock(manager.mutex);
  auto entry = manager.panes.find(label);
  if (entry == manager.panes.end()) return;
  entry->second.visible = visibility == PaneVisibility::Visible;
  // The opposite of the wish, so that the next apply shows or hides the web view.
  entry->second.shown = !entry->second.visible;
}

void invalidate_applied_slot(NativeWebviewLayoutManager& manager) {
  std::lock_guard lock(manager.mutex);
  manager.applied_slot = StaleSlot{};
  // Clearing applied_host makes the next apply's host_changed true, which also sets focus_needed
  // for the active pane.
  manager.applied_host.reset();
}

void set_layout_mode(NativeWebviewLayoutManager& manager, LayoutMode mode) {
  std::lock_guard lock(manager.mutex);
  manager.mode = mode;
}

// Mode and metrics are copied under the lock; the geometry is computed after the lock is released.
std::optional<PaneRect> current_content_slot(NativeWebviewLayoutManager& manager, double width, double height) {
  LayoutMode mode;
  LayoutMetrics metrics;
  {
    std::lock_guard lock(manager.mutex);
    mode = manager.mode;
    metrics = manager.metrics;
  }
  return compute_content_slot(mode, metrics, width, height).content_slot;
}

}  // namespace korvi
