// The host page's layout commands. The caller has already checked that the calling window
// is the host window "main"; each returns the command's reply or its one error string.
#pragma once

#include <string>

#include "native_layout/layout_manager.h"
#include "platform/app/app_handle.h"
#include "platform/app/window.h"
#include "platform/json/json.h"

namespace korvi {

// Stores valid metrics, marks the slot stale and applies the layout. Invalid metrics are
// refused with "PANE_LAYOUT_INVALID_METRICS" after a line on standard error.
[[nodiscard]] Result<platform::Json> pane_layout_set_metrics(const platform::AppHandle& app,
                                                             NativeWebviewLayoutManager& manager,
                                                             const LayoutMetrics& metrics);
// "workspace" or "host-fullscreen", byte for byte, else "PANE_LAYOUT_INVALID_MODE".
[[nodiscard]] Result<platform::Json> pane_layout_set_mode(const platform::AppHandle& app,
                                                          NativeWebviewLayoutManager& manager,
                                                          const std::string& mode);
// A snapshot of the stored state and the slot it gives for `window`'s current size.
[[nodiscard]] Result<platform::Json> pane_layout_debug_state(const platform::Window& window,
                                                             NativeWebviewLayoutManager& manager);

}  // namespace korvi
