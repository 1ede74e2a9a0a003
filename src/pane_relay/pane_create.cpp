// Pane creation: a child web view of window "main" (native child mode) or a web-view window
// of its own built on the main thread (owned-window mode).
#include <algorithm>

#include "switches/switches.h"
#include "pane_relay/pane_relay.h"
#include "pane_relay/try_assign.h"
#include "platform/app/app.h"
#include "platform/app/channel.h"
#include "platform/os/text.h"
#include "platform/url/url.h"

namespace korvi {

namespace {

using platform::Webview;
using platform::Window;

std::string_view true_false(bool value) { return value ? "true" : "false"; }

// The variable's value trimmed, when it is set, valid Unicode and not empty.
std::optional<std::string> additional_browser_args() {
  auto value = env_text("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  if (!value) return std::nullopt;
  auto trimmed = platform::os::trim_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<Window> require_host_window(std::optional<Window> window) {
  if (!window) return fail("PANE_LAYOUT_HOST_NOT_FOUND");
  return std::move(*window);
}

Result<platform::url::Url> parse_pane_url(const std::string& text) {
  auto url = platform::url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return fail("PANE_WEBVIEW_INVALID_URL");
  return std::move(*url);
}

// --- native child mode ---

Status create_native_pane(const platform::AppHandle& app, NativeWebviewLayoutManager& layout,
                          const PaneCreateArgs& args, const std::string& url, const std::string& script) {
  KORVI_TRY_ASSIGN(host, require_host_window(app.get_window("main")));
  set_layout_mode(layout, LayoutMode::Workspace);
  KORVI_TRY_ASSIGN(size, logical_inner_size(host));
  const auto slot = current_content_slot(layout, size.width, size.height);
  // Without a slot the pane waits, 1 by 1 in the bottom right corner, for the first one.
  const PaneRect bounds = slot ? *slot
                               : PaneRect{std::max(size.width - 1, 0.0), std::max(size.height - 1, 0.0), 1, 1};
  const auto visibility = args.visible ? PaneVisibility::Visible : PaneVisibility::Hidden;
  const std::string flags = " visible=" + std::string(true_false(args.visible)) +
                            " slot=" + std::string(true_false(slot.has_value()));

  platform::WebviewOptions options;
  options.label = args.label;
  options.url = url;
  options.extra_init_scripts = {script};
  options.on_navigation = app.state<PaneRelayState>().navigation;
  options.on_download = app.state<PaneRelayState>().download;
  // One label is one pane: of several creates at once, one adds the web view and the others
  // find it.
  KORVI_TRY_ASSIGN(pane, host.find_or_add_child_webview(options, {bounds.x, bounds.y},
                                                        {std::max(bounds.width, 1.0), std::max(bounds.height, 1.0)}));
  if (!pane.added) {
    const Webview& existing = pane.webview;
    KORVI_TRY(existing.navigate(url));
    relay_debug_log("create REUSED label=" + args.label + flags);
    upsert_pane(layout, args.label, visibility);
    invalidate_applied_slot(layout);
    KORVI_TRY(apply_layout(layout, app));
    // What a re-used pane shows beyond this is the layout's business.
    if (args.visible && slot) {
      (void)existing.show();
      (void)existing.focus();
    }
    return {};
  }

  const Webview& child = pane.webview;
  relay_debug_log("create ADD_CHILD ok label=" + args.label + flags);
  KORVI_TRY(child.set_auto_resize(platform::Resize::Off));
  upsert_pane(layout, args.label, visibility);
  invalidate_applied_slot(layout);
  KORVI_TRY(apply_layout(layout, app));
  if (args.visible && slot) {
    KORVI_TRY(child.show());
    (void)child.focus();
  } else {
    (void)child.hide();
  }
  return {};
}

// --- owned-window mode ---

using CreateOutcome = Status;

struct PaneWindowRequest {
  platform::AppHandle app;
  std::string label;
  platform::url::Url url;
  std::string init_script;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool visible = false;
  platform::OneShotSender<CreateOutcome> reply;
};

// A pane window built visible is shown at once, and a shown pane window is owned by "main", so
// it goes with it as one made visible by "show" does.
void own_if_shown(const PaneWindowRequest& request, const Window& pane) {
  if (!request.visible) return;
  if (auto host = request.app.get_webview_window("main")) (void)set_window_owner(pane, *host);
}

Status reuse_pane_window(const Window& window, const PaneWindowRequest& request) {
  (void)window.hide();
  (void)window.set_shadow(platform::Shadow::Off);
  KORVI_TRY(window.set_ignore_cursor_events(platform::CursorEvents::Ignore));
  KORVI_TRY(set_window_bounds(window, request.x, request.y, request.width, request.height, std::nullopt));
  KORVI_TRY_ASSIGN(webview, window.own_webview());
  KORVI_TRY(webview.navigate(request.url.href()));
  own_if_shown(request, window);
  if (request.visible) KORVI_TRY(window.show());
  return {};
}

Status build_new_pane_window(const PaneWindowRequest& request) {
  platform::WindowOptions window;
  window.label = request.label;
  window.inner_size = {std::max(request.width, 1.0), std::max(request.height, 1.0)};
  window.position = platform::LogicalPosition{request.x, request.y};
  window.resizable = false;
  window.decorations = false;
  window.focus_on_create = false;
  window.visible = request.visible;
  window.skip_taskbar = true;
  window.shadow = platform::Shadow::Off;
  platform::WebviewOptions webview;
  webview.label = request.label;
  webview.url = request.url.href();
  webview.extra_init_scripts = {request.init_script};
  webview.on_navigation = request.app.state<PaneRelayState>().navigation;
  webview.on_download = request.app.state<PaneRelayState>().download;
  webview.additional_browser_args = additional_browser_args();
  KORVI_TRY_ASSIGN(built, request.app.create_webview_window(window, webview));
  (void)built.set_shadow(platform::Shadow::Off);
  own_if_shown(request, built);
  return built.set_ignore_cursor_events(platform::CursorEvents::Ignore);
}

// On the main thread. Taking the request by value releases it, and with it the sender,
// when the build is done.
void build_pane_window(PaneWindowRequest request) {
  // Every create leaves the window click-through; "show" makes it take mouse input.
  auto existing = request.app.get_webview_window(request.label);
  Status outcome = existing ? reuse_pane_window(*existing, request) : build_new_pane_window(request);
  (void)request.reply.send(std::move(outcome));
}

// Blocks until the build's outcome arrives; none when it was dropped without one.
std::optional<CreateOutcome> wait_create_reply(platform::OneShotReceiver<CreateOutcome> receiver) {
  return receiver.wait();
}

std::future<std::optional<CreateOutcome>> spawn_create_reply_wait(const platform::AppHandle& app,
                                                                  platform::OneShotReceiver<CreateOutcome> receiver) {
  return app.runtime().spawn_blocking(
      [receiver = std::move(receiver)]() mutable { return wait_create_reply(std::move(receiver)); });
}

Status create_pane_window(const platform::AppHandle& app, const PaneCreateArgs& args, platform::url::Url url,
                          std::string script) {
  auto [sender, receiver] = platform::make_one_shot_channel<CreateOutcome>();
  auto request = std::make_shared<PaneWindowRequest>(PaneWindowRequest{
      app, args.label, std::move(url), std::move(script), args.x, args.y, args.width, args.height, args.visible,
      std::move(sender)});
  if (!app.run_on_main([request] { build_pane_window(std::move(*request)); })) {
    return fail(platform::detail::loop_gone_text());
  }
  request.reset();
  auto outcome = spawn_create_reply_wait(app, std::move(receiver)).get();
  if (!outcome) return fail("PANE_WEBVIEW_CREATE_CHANNEL_CLOSED");
  return *outcome;
}

}  // namespace

bool is_pane_label(std::string_view label) { return label.size() > 4 && label.starts_with("pane-"); }

Status validate_pane_label(std::string_view label) {
  if (!is_pane_label(label)) return fail("PANE_WEBVIEW_INVALID_LABEL");
  return {};
}

std::string pane_init_script(std::string_view label, const std::optional<std::string>& chrome_boot) {
  const std::string literal = platform::write_json(platform::Json(std::string(label)));
  return "Object.defineProperty(window,'__KORVI_SHELL_PANE_LABEL__',{value:" + literal + ",configurable:false});" +
         chrome_boot.value_or("");
}

Status pane_webview_window_create(const Window& caller, const platform::AppHandle& app, PaneRelayState& state,
                                  NativeWebviewLayoutManager& layout, const PaneCreateArgs& args) {
  KORVI_TRY(require_host(caller.label()));
  KORVI_TRY(validate_pane_label(args.label));
  if (auto position = caller.outer_position()) lock_relay_state(state)->host_position = *position;
  KORVI_TRY_ASSIGN(url, parse_pane_url(args.url));
  std::string script = pane_init_script(args.label, args.chrome_boot);
  const std::string href = url.href();
  relay_debug_log("create label=" + args.label + " url=" + href +
                  " native_child=" + std::string(true_false(native_child_webviews_enabled())) +
                  " boot_len=" + std::to_string(args.chrome_boot ? args.chrome_boot->size() : 0));
  if (native_child_webviews_enabled()) return create_native_pane(app, layout, args, href, script);
  return create_pane_window(app, args, std::move(url), std::move(script));
}

}  // namespace korvi
