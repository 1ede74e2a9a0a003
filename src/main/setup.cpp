/*
 * Builds the shell's host window and starts the boot. manage_shell_states puts the relay, the
 * AppState and the layout manager on the builder, and the relay's two handlers share the same
 * origin cell as the AppState. setup_shell then creates window "main" in one of two shapes. With
 * native child web views, the window gets a separately added host web view "main-host". Otherwise
 * the window is itself one web view labelled "main". It then installs the origin cell's loss
 * callback and runs the boot sequence on the blocking pool without waiting for it.
 */
#include "main/setup.h"

#include "main/boot_sequence.h"
#include "main/navigation.h"
#include "main/shell_commands.h"
#include "switches/switches.h"
#include "native_layout/layout_manager.h"
#include "pane_relay/pane_relay_state.h"
#include "platform/os/text.h"
#include "platform/core/stderr.h"

namespace korvi {

namespace {

constexpr platform::Rgba kDarkBackground{11, 11, 12, 255};
constexpr const char* kStartUrl = "index.html";


// This finds the host only in the native shape, where it is labelled "main-host"; in the other
// shape the web view is labelled "main", so the fallback line lists the labels that were found.
void open_host_devtools(const platform::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) {
    write_stderr("[panes] devtools 未打开：找不到主窗口\n");
    return;
  }
  auto webviews = window->webviews();
  for (const auto& webview : webviews) {
    if (webview.label() == "main-host") {
      webview.open_devtools();
      write_stderr("[panes] 已打开 devtools（宿主 webview）\n");
      return;
    }
  }
  std::vector<std::string> labels;
  for (const auto& webview : webviews) labels.push_back(webview.label());
  write_stderr("[panes] devtools 未打开：窗口下没有 main-host —— 现有 " + debug_label_list(labels) + "\n");
}

}  // namespace

// Each label is quoted, with '"' and '\' escaped by a backslash, and the labels are joined by ",
// ". An empty list gives "[]", and {"a", "b"} gives ["a", "b"].
std::string debug_label_list(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : labels[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

void manage_shell_states(platform::AppBuilder& builder, std::shared_ptr<OriginCell> origin) {
  auto relay = std::make_shared<PaneRelayState>();
  relay->navigation = pane_navigation_handler(origin);
  relay->download = download_handler(origin);
  // `origin` is moved only here, after both relay handlers were built from it; moving it earlier
  // would leave them an empty pointer.
  builder.manage(std::make_shared<AppState>(std::move(origin)));
  builder.manage(std::move(relay));
  builder.manage(std::make_shared<NativeWebviewLayoutManager>());
}

Status setup_shell(const platform::AppHandle& app, std::shared_ptr<OriginCell> origin) {
  platform::AppHandle boot_app = app;
  if (native_child_webviews_enabled()) {
    platform::WindowOptions window_options;
    window_options.label = "main";
    window_options.title = "korvi";
    window_options.inner_size = {kMainWidth, kMainHeight};
    auto window = app.create_window(window_options);
    if (!window) return fail(window.error());
    platform::WebviewOptions host;
    host.label = "main-host";
    host.url = kStartUrl;
    host.on_navigation = host_navigation_handler(app, origin);
    host.on_download = download_handler(origin);
    // The host covers the whole client area from (0, 0). With auto-resize off, its size follows
    // only the bounds that apply_layout sets on "main-host".
    auto webview = window->add_child_webview(host, {0, 0}, {kMainWidth, kMainHeight});
    if (!webview) return fail(webview.error());
    KORVI_TRY(webview->set_auto_resize(platform::Resize::Off));
  } else {
    platform::WindowOptions window_options;
    window_options.label = "main";
    window_options.title = "korvi";
    window_options.inner_size = {kMainWidth, kMainHeight};
    window_options.background = kDarkBackground;
    platform::WebviewOptions host;
    host.label = "main";
    host.url = kStartUrl;
    host.background = kDarkBackground;
    // This variable is read only in the single web-view shape; a value that is empty after
    // trimming leaves the option unset.
    if (auto args = env_text("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")) {
      auto trimmed = platform::os::trim_whitespace(*args);
      if (!trimmed.empty()) host.additional_browser_args = std::string(trimmed);
    }
    host.on_navigation = host_navigation_handler(app, origin);
    host.on_download = download_handler(origin);
    auto window = app.create_webview_window(window_options, host);
    if (!window) return fail(window.error());
  }
  // This runs after both branches, so the window already exists when devtools are looked up.
  if (layout_debug_enabled()) open_host_devtools(app);
  {
    // The loss may be found inside a web view's navigation hook, where that web view cannot be
    // led elsewhere, or on a waiter's thread: the report runs on the pool.
    std::weak_ptr<platform::AppCore> weak = app.core();
    // The callback holds only a weak pointer, so it does not keep the app core alive; a loss
    // reported after the core is gone is dropped.
    std::lock_guard lock(origin->mutex);
    origin->on_loss = [weak](const ServerLoss& loss) {
      auto core = weak.lock();
      if (!core) return;
      platform::AppHandle owner(std::move(core));
      (void)owner.runtime().spawn_blocking([owner, loss] { report_server_loss(owner, loss); });
    };
  }
  // Not awaited: the start page shows while the boot runs.
  (void)app.runtime().spawn_blocking([boot_app] { run_boot_sequence(boot_app); });
  // Success here means only that the window and host web view exist; the boot is still running.
  return {};
}

}  // namespace korvi
