// A backend without a display for unit tests of code that acts on windows: it keeps windows
// and web views in memory and records every call made on them, in order.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/app.h"
#include "platform/app/backend.h"

namespace korvi::platform::testing {

class HeadlessBackend;

class HeadlessWebview : public WebviewBackend {
 public:
  HeadlessWebview(HeadlessBackend* backend, std::string window_label, const WebviewOptions& options);

  const std::string& label() const override { return options.label; }
  std::string window_label() const override { return window_label_; }
  std::string url() override { return current_url; }
  Status navigate(const std::string& url) override;
  Status reload() override;
  Status set_auto_resize(Resize resize) override;
  Result<LogicalRect> bounds() override;
  Status set_bounds(const LogicalRect& rect) override;
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status close() override;
  void open_devtools() override;
  Status eval(const std::string& script) override;

  WebviewOptions options;
  std::string current_url;
  LogicalRect rect;
  Resize auto_resize = Resize::On;
  bool visible = true;
  bool devtools_open = false;
  bool closed = false;
  std::vector<std::string> evaluated;

 private:
  HeadlessBackend* backend_;
  std::string window_label_;
};

class HeadlessWindow : public WindowBackend {
 public:
  HeadlessWindow(HeadlessBackend* backend, const WindowOptions& options, bool webview_window);

  const std::string& label() const override { return options.label; }
  bool is_webview_window() const override { return webview_window; }
  std::string title() override { return options.title; }
  Status set_title(const std::string& title) override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalPosition> outer_position() override;
  Status set_outer_position(PhysicalPosition position) override;
  Result<PhysicalRect> outer_rect() override;
  Status set_outer_rect(const PhysicalRect& rect) override;
  Result<double> scale_factor() override;
  std::optional<Rgba> background() override { return options.background; }
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status close() override;
  Status set_owner(const std::shared_ptr<WindowBackend>& owner) override;
  Status set_shadow(Shadow shadow) override;
  Status set_ignore_cursor_events(CursorEvents events) override;
  std::vector<std::shared_ptr<WebviewBackend>> webviews() override;
  Result<std::shared_ptr<WebviewBackend>> add_child_webview(const WebviewOptions& options, LogicalPosition position,
                                                            LogicalSize size) override;

  WindowOptions options;
  bool webview_window;
  double scale = 1.0;
  // The inner size in physical pixels; none: the logical inner size times the scale.
  std::optional<PhysicalSize> physical_size;
  PhysicalPosition position;
  bool visible = true;
  std::string owner;  // label of the owner window, empty for none
  Shadow shadow = Shadow::On;
  CursorEvents cursor_events = CursorEvents::Take;
  std::vector<std::shared_ptr<HeadlessWebview>> children;

 private:
  HeadlessBackend* backend_;
};

class HeadlessBackend : public Backend {
 public:
  void attach(AppCore* core) override { core_ = core; }
  Result<std::shared_ptr<WindowBackend>> create_window(const WindowOptions& options) override;
  Result<std::shared_ptr<WindowBackend>> create_webview_window(const WindowOptions& window,
                                                               const WebviewOptions& webview) override;
  std::vector<std::shared_ptr<WindowBackend>> windows() override;
  bool post_to_main(std::function<void()> job) override;
  int run_loop(std::function<void()> on_ready) override;
  void stop(int code) override;
  Status open_external(const std::string& url) override;
  void show_folder_dialog(FolderCallback done) override;

  // Runs the queued main-thread jobs; returns how many ran.
  int pump();

  // Every call in order, e.g. "create_window main", "add_child_webview main main-host".
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<HeadlessWindow>> window_list;
  std::vector<std::string> opened_externally;
  // The next failure of a named operation: the first word of its entry in `calls`
  // ("create_window", "navigate", "show_webview", "set_outer_rect", ...), or the name of a
  // read: "bounds", "inner_size", "scale_factor", "outer_position", "outer_rect".
  std::optional<std::string> fail_next;
  std::string fail_text = "simulated failure";
  // What the folder dialog answers; none drops the callback without a call.
  std::optional<std::optional<std::string>> folder_answer;
  std::optional<int> stopped_with;

  HeadlessWindow* find(std::string_view label);
  bool take_failure(std::string_view operation);
  void record(std::string call) { calls.push_back(std::move(call)); }
  // Tells the application that a web view is gone, as a real backend does.
  void webview_closed(const WebviewBackend& webview);

 private:
  AppCore* core_ = nullptr;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool running_ = true;
};

// An application on a headless backend, for tests; `backend` stays valid as long as `app`.
struct HeadlessApp {
  App app;
  HeadlessBackend* backend;
};
HeadlessApp make_headless_app(AppBuilder& builder, AppContext context = {});

}  // namespace korvi::platform::testing
