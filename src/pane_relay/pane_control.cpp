// Pane control, clean-up and hiding, in the mode the native child switch gives at the call.
#include "switches/switches.h"
#include "pane_relay/pane_relay.h"
#include "pane_relay/try_assign.h"

namespace korvi {

namespace {

using platform::Webview;
using platform::Window;

enum class PaneAction { Show, Hide, Focus, Close, Reload, SetBounds };

// Byte for byte: no trimming, no folding of letter case.
Result<PaneAction> parse_pane_action(std::string_view text) {
  if (text == "show") return PaneAction::Show;
  if (text == "hide") return PaneAction::Hide;
  if (text == "focus") return PaneAction::Focus;
  if (text == "close") return PaneAction::Close;
  if (text == "reload") return PaneAction::Reload;
  if (text == "set-bounds") return PaneAction::SetBounds;
  return fail("PANE_WEBVIEW_INVALID_ACTION");
}

Result<Webview> find_pane_webview(const Window& host, std::string_view label) {
  for (auto& webview : host.webviews()) {
    if (webview.label() == label) return webview;
  }
  return fail("PANE_WEBVIEW_NOT_FOUND");
}

Result<Window> require_host_webview_window(std::optional<Window> window) {
  if (!window) return fail("PANE_LAYOUT_HOST_NOT_FOUND");
  return std::move(*window);
}

Result<double> require_bound(std::optional<double> value) {
  if (!value) return fail("PANE_WEBVIEW_INVALID_BOUNDS");
  return *value;
}

// False when a set-bounds request is older than one already accepted for this pane: the
// command then does nothing. A request without a revision always goes on.
bool passes_revision_test(PaneRelayState& state, const PaneControlArgs& args) {
  // A request without a revision skips the lock entirely; otherwise the lock is held only for the
  // map check and released when `locked` goes out of scope.
  if (!args.revision) return true;
  auto locked = lock_relay_state(state);
  // For example, with 5 recorded for this label, revision 5 or 4 returns false and 6 is accepted
  // and recorded; the first revision seen for a label is always accepted.
  return accept_bounds_revision(locked->revisions, args.label, *args.revision);
}

// The host window is checked before the action is parsed, so an unknown action fails with
// "PANE_LAYOUT_HOST_NOT_FOUND" when "main" is missing; every action then looks up its pane web
// view first.
Status control_native_pane(const platform::AppHandle& app, PaneRelayState& state,
                           NativeWebviewLayoutManager& layout, const PaneControlArgs& args) {
  auto host = app.get_window("main");
  if (!host) return fail("PANE_LAYOUT_HOST_NOT_FOUND");
  KORVI_TRY_ASSIGN(action, parse_pane_action(args.action));
  switch (action) {
    case PaneAction::Show: {
      KORVI_TRY_ASSIGN(pane, find_pane_webview(*host, args.label));
      // The layout state is updated before `apply_layout`, and the web view is shown only after
      // the layout succeeds; a failing focus does not fail the command.
      set_layout_mode(layout, LayoutMode::Workspace);
      set_pane_visible(layout, args.label, PaneVisibility::Visible);
      invalidate_applied_slot(layout);
      KORVI_TRY(apply_layout(layout, app));
      KORVI_TRY(pane.show());
      (void)pane.focus();
      return {};
    }
    case PaneAction::Hide: {
      KORVI_TRY_ASSIGN(pane, find_pane_webview(*host, args.label));
      // Only the recorded visibility changes; the layout is not reapplied here.
      set_pane_visible(layout, args.label, PaneVisibility::Hidden);
      return pane.hide();
    }
    case PaneAction::Focus: {
      KORVI_TRY_ASSIGN(pane, find_pane_webview(*host, args.label));
      return pane.focus();
    }
    case PaneAction::Close: {
      KORVI_TRY_ASSIGN(pane, find_pane_webview(*host, args.label));
      (void)pane.hide();
      // The pane leaves the layout before `close` runs, so it is gone from the layout even when
      // closing fails; a failing hide is ignored.
      remove_pane(layout, args.label);
      return pane.close();
    }
    case PaneAction::Reload: {
      KORVI_TRY_ASSIGN(pane, find_pane_webview(*host, args.label));
      return pane.reload();
    }
    case PaneAction::SetBounds: {
      // The layout manager owns a native pane's place: the bounds given are not used.
      if (!passes_revision_test(state, args)) return {};
      KORVI_TRY(find_pane_webview(*host, args.label));
      return apply_layout(layout, app);
    }
  }
  return {};
}

Status control_pane_window(const platform::AppHandle& app, PaneRelayState& state, const PaneControlArgs& args) {
  // The pane window is looked up before the action is parsed, so a missing pane gives
  // "PANE_WEBVIEW_NOT_FOUND" even for an unknown action.
  auto pane = app.get_webview_window(args.label);
  if (!pane) return fail("PANE_WEBVIEW_NOT_FOUND");
  KORVI_TRY_ASSIGN(action, parse_pane_action(args.action));
  switch (action) {
    case PaneAction::Show: {
      // When "main" is missing this fails before the pane is shown. Otherwise the owner is set
      // first, and the window takes mouse input only after it is visible.
      KORVI_TRY_ASSIGN(host, require_host_webview_window(app.get_webview_window("main")));
      KORVI_TRY(set_window_owner(*pane, host));
      KORVI_TRY(pane->show());
      return pane->set_ignore_cursor_events(platform::CursorEvents::Take);
    }
    case PaneAction::Hide:
      (void)pane->set_ignore_cursor_events(platform::CursorEvents::Ignore);
      return pane->hide();
    case PaneAction::Focus:
      return pane->focus();
    case PaneAction::Close: {
      (void)pane->hide();
      // The revisions are erased only after `close` succeeds; a failed close returns its error and
      // keeps them.
      KORVI_TRY(pane->close());
      // A new window under this label starts its revisions afresh.
      lock_relay_state(state)->revisions.erase(args.label);
      return {};
    }
    case PaneAction::Reload: {
      KORVI_TRY_ASSIGN(webview, pane->own_webview());
      return webview.reload();
    }
    case PaneAction::SetBounds: {
      // The revision is tested before the bounds are required, so a stale request without bounds
      // succeeds. An accepted revision stays recorded even when a bound is then missing.
      if (!passes_revision_test(state, args)) return {};
      KORVI_TRY_ASSIGN(x, require_bound(args.x));
      KORVI_TRY_ASSIGN(y, require_bound(args.y));
      KORVI_TRY_ASSIGN(width, require_bound(args.width));
      KORVI_TRY_ASSIGN(height, require_bound(args.height));
      return set_window_bounds(*pane, x, y, width, height, args.scale_factor);
    }
  }
  return {};
}

}  // namespace

bool accept_bounds_revision(std::unordered_map<std::string, std::uint64_t>& revisions, const std::string& label,
                            std::uint64_t revision) {
  // `try_emplace` writes only for a new label, and an existing entry must be strictly exceeded: an
  // equal revision is refused.
  auto [entry, inserted] = revisions.try_emplace(label, revision);
  if (inserted) return true;
  if (entry->second >= revision) return false;
  entry->second = revision;
  return true;
}

Status pane_webview_window_control(const Window& caller, const platform::AppHandle& app, PaneRelayState& state,
                                   NativeWebviewLayoutManager& layout, const PaneControlArgs& args) {
  // The host and label checks come first, then the host's position is stored as the baseline that
  // `follow_host_move` measures from, but only when the caller reports one.
  KORVI_TRY(require_host(caller.label()));
  KORVI_TRY(validate_pane_label(args.label));
  if (auto position = caller.outer_position()) lock_relay_state(state)->host_position = *position;
  if (native_child_webviews_enabled()) return control_native_pane(app, state, layout, args);
  return control_pane_window(app, state, args);
}

Status pane_webview_cleanup(const Window& caller, const platform::AppHandle& app) {
  KORVI_TRY(require_host(caller.label()));
  if (native_child_webviews_enabled()) {
    auto& layout = app.state<NativeWebviewLayoutManager>();
    // A missing "main" skips only the loop: the mode still becomes HostFullscreen and the layout
    // is applied. Each pane is hidden, removed and closed, and every failure is ignored.
    if (auto host = app.get_window("main")) {
      for (auto& webview : host->webviews()) {
        if (!is_pane_label(webview.label())) continue;
        (void)webview.hide();
        remove_pane(layout, webview.label());
        (void)webview.close();
      }
    }
    set_layout_mode(layout, LayoutMode::HostFullscreen);
    (void)apply_layout(layout, app);
    return {};
  }
  for (auto& window : app.webview_windows()) {
    if (!is_pane_label(window.label())) continue;
    (void)window.hide();
    (void)window.close();
  }
  return {};
}

Status pane_webview_hide_all(const Window& caller, const platform::AppHandle& app) {
  KORVI_TRY(require_host(caller.label()));
  if (native_child_webviews_enabled()) {
    auto& layout = app.state<NativeWebviewLayoutManager>();
    // The mode changes before the panes are hidden; each pane's recorded visibility in the layout
    // is left as it was.
    set_layout_mode(layout, LayoutMode::HostFullscreen);
    if (auto host = app.get_window("main")) {
      for (auto& webview : host->webviews()) {
        if (is_pane_label(webview.label())) (void)webview.hide();
      }
    }
    (void)apply_layout(layout, app);
    return {};
  }
  for (auto& window : app.webview_windows()) {
    if (is_pane_label(window.label())) (void)window.hide();
  }
  return {};
}

}  // namespace korvi
