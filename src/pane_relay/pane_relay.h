// Panes: further web views that the host page opens beside itself, and the relay that
// carries messages between the host page and them.
//
// A pane is a child web view of window "main" (native child mode, placed by the layout
// manager) or a web-view window of its own owned by "main" (owned-window mode, placed by the
// host page). Each command reads the native child switch once and works wholly in that mode.
// Pane commands answer null on success and one error string otherwise: an upper-case code
// beginning "PANE_", or the text of a window or web-view operation that failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "native_layout/layout_manager.h"
#include "pane_relay/pane_relay_state.h"
#include "pane_relay/relay_envelope.h"
#include "platform/app/app_handle.h"
#include "platform/core/result.h"

namespace korvi {

// --- Relay ---

// Ok only for the window label "main": every host-side pane command checks its calling
// window with this first. Fails with "PANE_RELAY_NOT_HOST".
[[nodiscard]] Status require_host(std::string_view window_label);

// Binds `instance_id` to the pane web view `label` at `epoch`; an epoch below the bound one
// fails with "PANE_RELAY_STALE_EPOCH" and changes nothing.
[[nodiscard]] Status pane_relay_bind(std::string_view caller_window, PaneRelayState& state,
                                     const std::string& instance_id, std::uint64_t epoch, const std::string& label);
// Removes the binding when it has exactly this epoch; otherwise does nothing.
[[nodiscard]] Status pane_relay_unbind(std::string_view caller_window, PaneRelayState& state,
                                       const std::string& instance_id, std::uint64_t epoch);
// From a pane page: delivers "pane-relay-host" to the host page when the calling web view is
// the bound one and the epoch is the bound one or 0.
[[nodiscard]] Status pane_relay_to_host(const platform::AppHandle& app, std::string_view caller_webview,
                                        PaneRelayState& state, const RelayEnvelope& envelope);
// From the host page: delivers "pane-relay-guest" to the bound pane web view when the epoch
// is exactly the bound one.
[[nodiscard]] Status pane_relay_to_guest(const platform::AppHandle& app, std::string_view caller_window,
                                         PaneRelayState& state, const RelayEnvelope& envelope);

// Emits `event` with the envelope as its payload to every target labelled `target_label`.
[[nodiscard]] Status emit_relay_envelope(const platform::AppHandle& app, std::string_view target_label,
                                         std::string_view event, const RelayEnvelope& envelope);

// Appends "[t+{ms}ms wall={s}] {message}" to the relay debug log when "KORVI_PANE_RELAY_DEBUG"
// is on. A log that cannot be written is skipped without a word.
void relay_debug_log(std::string_view message);
// The relay debug log: "korvi-pane-relay.log" in the temporary directory.
std::filesystem::path relay_debug_log_path();

// --- Pane labels ---

// Longer than 4 bytes and beginning with "pane-" (so "pane-" alone passes).
[[nodiscard]] bool is_pane_label(std::string_view label);
// Fails with "PANE_WEBVIEW_INVALID_LABEL" where `is_pane_label` does not hold.
[[nodiscard]] Status validate_pane_label(std::string_view label);

// --- Creation, control, clean-up and hiding ---

struct PaneCreateArgs {
  std::string label;
  std::string url;  // absolute http or https
  // Logical bounds of a pane window (owned-window mode only).
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool visible = false;
  std::optional<std::string> chrome_boot;  // appended to the pane's initialisation script
};

// Opens the pane `label` on `url`, or points the existing one there. A task command: it runs
// off the main thread, and a pane window is built on the main thread and awaited.
[[nodiscard]] Status pane_webview_window_create(const platform::Window& caller, const platform::AppHandle& app,
                                                PaneRelayState& state, NativeWebviewLayoutManager& layout,
                                                const PaneCreateArgs& args);

// The initialisation script of a new pane page: the read-only page global
// `__KORVI_SHELL_PANE_LABEL__` with the label, then `chrome_boot`.
[[nodiscard]] std::string pane_init_script(std::string_view label, const std::optional<std::string>& chrome_boot);

struct PaneControlArgs {
  std::string label;
  std::string action;  // "show", "hide", "focus", "close", "reload" or "set-bounds"
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<double> scale_factor;
  std::optional<std::uint64_t> revision;  // orders the set-bounds requests of one label
};

// One action on one pane.
[[nodiscard]] Status pane_webview_window_control(const platform::Window& caller, const platform::AppHandle& app,
                                                 PaneRelayState& state, NativeWebviewLayoutManager& layout,
                                                 const PaneControlArgs& args);
// Closes every pane; failures after the host check are skipped.
[[nodiscard]] Status pane_webview_cleanup(const platform::Window& caller, const platform::AppHandle& app);
// Hides every pane; failures after the host check are skipped.
[[nodiscard]] Status pane_webview_hide_all(const platform::Window& caller, const platform::AppHandle& app);

// True, recording `revision`, when the label has no recorded revision or a lower one.
[[nodiscard]] bool accept_bounds_revision(std::unordered_map<std::string, std::uint64_t>& revisions,
                                          const std::string& label, std::uint64_t revision);

// --- Owned pane windows ---

// Makes `host` the owner of `pane`.
[[nodiscard]] Status set_window_owner(const platform::Window& pane, const platform::Window& host);
// Places `window` at logical bounds (width and height at least 1) converted with `scale`
// when it is above 0 and finite, else with the window's own scale factor; the physical values
// are rounded halves away from zero and saturated to 32 bits.
[[nodiscard]] Status set_window_bounds(const platform::Window& window, double x, double y, double width,
                                       double height, std::optional<double> scale);
// Window "main" moved to (x, y), physical pixels: every pane window moves by as much. Reports
// its failures on standard error.
void follow_host_move(const platform::AppHandle& app, std::int32_t x, std::int32_t y);
// Tells the host page that its window changed: "pane-host-layout" with null to `target_label`.
[[nodiscard]] Status emit_host_layout(const platform::AppHandle& app, std::string_view target_label);

}  // namespace korvi
