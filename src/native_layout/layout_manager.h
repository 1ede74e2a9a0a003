// The native pane layout: the host web view "main-host" and the pane web views are children
// of window "main". The manager keeps the host page's metrics, the layout mode, one entry per
// pane web view and what the last apply did; `apply_layout` brings the web views in line.
//
// Every operation takes the manager's lock for its own step only; no lock is held across a
// window or web-view call.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native_layout/layout_metrics.h"
#include "native_layout/slot_geometry.h"
#include "platform/app/app_handle.h"
#include "platform/core/result.h"

namespace korvi {

enum class PaneVisibility { Hidden, Visible };

struct PaneEntry {
  bool visible = false;  // what the host page wants
  bool shown = false;    // what the last apply gave the web view
};

// The content slot last applied. Stale: the next apply places every pane again; an empty
// optional: the last apply found no slot.
struct StaleSlot {
  bool operator==(const StaleSlot&) const = default;
};
using AppliedSlot = std::variant<StaleSlot, std::optional<PaneRect>>;

struct NativeWebviewLayoutManager {
  static constexpr std::string_view kTypePath = "korvi::native_layout::NativeWebviewLayoutManager";
  std::mutex mutex;
  LayoutMetrics metrics;
  std::optional<PaneRect> applied_host;
  AppliedSlot applied_slot = StaleSlot{};
  std::optional<std::string> active_pane;
  std::map<std::string, PaneEntry> panes;
  LayoutMode mode = LayoutMode::Workspace;
};

// Records the pane as not shown yet, replacing an existing entry.
void upsert_pane(NativeWebviewLayoutManager& manager, const std::string& label, PaneVisibility visibility);
// Forgets the pane; the active pane stays until the next apply replaces it.
void remove_pane(NativeWebviewLayoutManager& manager, const std::string& label);
// Changes the wanted visibility of a known pane so that the next apply acts on it; an
// unknown label is left alone.
void set_pane_visible(NativeWebviewLayoutManager& manager, const std::string& label, PaneVisibility visibility);
// Makes the next apply re-size the host web view, re-place every pane and re-focus the
// active pane.
void invalidate_applied_slot(NativeWebviewLayoutManager& manager);
void set_layout_mode(NativeWebviewLayoutManager& manager, LayoutMode mode);
// The content slot for the stored mode and metrics at this logical window size.
std::optional<PaneRect> current_content_slot(NativeWebviewLayoutManager& manager, double width, double height);

// The window's inner size in logical pixels: physical pixels divided by the scale factor,
// which counts as at least 0.01. Not raised to 1. Errors are the platform's texts.
[[nodiscard]] Result<platform::LogicalSize> logical_inner_size(const platform::Window& window);

// Places the web views of window "main" as the state asks. Does nothing with native child
// web views off. Errors: "PANE_LAYOUT_HOST_NOT_FOUND", or the text of a failed window or
// web-view call, after which the recorded state is left as it was so the next apply
// repeats the work.
[[nodiscard]] Status apply_layout(NativeWebviewLayoutManager& manager, const platform::AppHandle& app);

}  // namespace korvi
