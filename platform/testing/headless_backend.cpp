/*
 * Implements the display-less test backend. Most window and web-view calls first add their text to
 * `calls`, then ask take_failure whether the test has armed a one-time failure for that operation,
 * and only then change the in-memory state. Reads such as bounds or inner_size can fail but are
 * not recorded. Main-thread jobs wait in a deque guarded by a mutex until pump runs them. stop
 * sets the exit code that ends run_loop and makes later posts fail. Closing a web view or a window
 * reports the web views to the attached core through webview_closed.
 */
#include "platform/testing/headless_backend.h"

#include <algorithm>
#include <cmath>

namespace korvi::platform::testing {

HeadlessWebview::HeadlessWebview(HeadlessBackend* backend, std::string window_label, const WebviewOptions& options)
    : options(options), current_url(options.url), backend_(backend), window_label_(std::move(window_label)) {}

Status HeadlessWebview::navigate(const std::string& url) {
  // The call is recorded before the failure check, so a failed call still shows up in `calls`.
  backend_->record("navigate " + options.label + " " + url);
  if (backend_->take_failure("navigate")) return fail(backend_->fail_text);
  // The options' navigation hook can refuse a URL; the current URL then stays unchanged.
  if (options.on_navigation && !options.on_navigation(url)) return fail(std::string(kNavigationRefused));
  current_url = url;
  return {};
}
Status HeadlessWebview::reload() {
  backend_->record("reload " + options.label);
  if (backend_->take_failure("reload")) return fail(backend_->fail_text);
  return {};
}
Status HeadlessWebview::set_auto_resize(Resize resize) {
  backend_->record(std::string("set_auto_resize ") + options.label + (resize == Resize::On ? " on" : " off"));
  if (backend_->take_failure("set_auto_resize")) return fail(backend_->fail_text);
  auto_resize = resize;
  return {};
}
Status HeadlessWebview::set_bounds(const LogicalRect& bounds) {
  backend_->record("set_bounds " + options.label);
  if (backend_->take_failure("set_bounds")) return fail(backend_->fail_text);
  rect = bounds;
  return {};
}
Status HeadlessWebview::show() {
  backend_->record("show_webview " + options.label);
  if (backend_->take_failure("show_webview")) return fail(backend_->fail_text);
  visible = true;
  return {};
}
Status HeadlessWebview::hide() {
  backend_->record("hide_webview " + options.label);
  if (backend_->take_failure("hide_webview")) return fail(backend_->fail_text);
  visible = false;
  return {};
}
Status HeadlessWebview::focus() {
  backend_->record("focus_webview " + options.label);
  if (backend_->take_failure("focus_webview")) return fail(backend_->fail_text);
  return {};
}
Status HeadlessWebview::close() {
  backend_->record("close_webview " + options.label);
  if (backend_->take_failure("close_webview")) return fail(backend_->fail_text);
  // The closed flag makes the owning window's webviews() skip this view, and the core is told it
  // is gone.
  closed = true;
  backend_->webview_closed(*this);
  return {};
}
// Recorded, but it has no failure point.
void HeadlessWebview::open_devtools() {
  backend_->record("open_devtools " + options.label);
  devtools_open = true;
}
// Neither recorded nor able to fail; the scripts are only collected in `evaluated`.
Status HeadlessWebview::eval(const std::string& script) {
  evaluated.push_back(script);
  return {};
}

HeadlessWindow::HeadlessWindow(HeadlessBackend* backend, const WindowOptions& options, bool webview_window)
    : options(options), webview_window(webview_window), visible(options.visible), shadow(options.shadow), backend_(backend) {}

Status HeadlessWindow::set_title(const std::string& title) {
  backend_->record("set_title " + options.label + " " + title);
  if (backend_->take_failure("set_title")) return fail(backend_->fail_text);
  options.title = title;
  return {};
}
Result<LogicalRect> HeadlessWebview::bounds() {
  if (backend_->take_failure("bounds")) return fail(backend_->fail_text);
  return rect;
}

Result<PhysicalSize> HeadlessWindow::inner_size() {
  if (backend_->take_failure("inner_size")) return fail(backend_->fail_text);
  // A set physical_size takes precedence. Otherwise the logical size is scaled and rounded; for
  // example, 801 at 1.25 gives 1001.25, so 1001.
  if (physical_size) return *physical_size;
  return PhysicalSize{std::uint32_t(std::lround(options.inner_size.width * scale)),
                      std::uint32_t(std::lround(options.inner_size.height * scale))};
}
Result<PhysicalPosition> HeadlessWindow::outer_position() {
  if (backend_->take_failure("outer_position")) return fail(backend_->fail_text);
  return position;
}
Result<PhysicalRect> HeadlessWindow::outer_rect() {
  if (backend_->take_failure("outer_rect")) return fail(backend_->fail_text);
  if (physical_size) return PhysicalRect{position, *physical_size};
  return PhysicalRect{position, PhysicalSize{std::uint32_t(std::lround(options.inner_size.width * scale)),
                                             std::uint32_t(std::lround(options.inner_size.height * scale))}};
}
Status HeadlessWindow::set_outer_rect(const PhysicalRect& rect) {
  backend_->record("set_outer_rect " + options.label + " " + std::to_string(rect.position.x) + "," +
                   std::to_string(rect.position.y) + " " + std::to_string(rect.size.width) + "x" +
                   std::to_string(rect.size.height));
  if (backend_->take_failure("set_outer_rect")) return fail(backend_->fail_text);
  position = rect.position;
  // The window drops back to logical sizing, keeping physical size and logical size from
  // disagreeing.
  physical_size.reset();
  // The physical size is turned back into logical units, with 0 raised to 1. For example, 1000 at
  // a scale of 1.25 stores 800. The headless window makes no difference between its outer and
  // inner size.
  options.inner_size = {std::max<std::uint32_t>(rect.size.width, 1) / scale,
                     std::max<std::uint32_t>(rect.size.height, 1) / scale};
  return {};
}
Status HeadlessWindow::set_owner(const std::shared_ptr<WindowBackend>& window) {
  backend_->record("set_owner " + options.label + " " + window->label());
  if (backend_->take_failure("set_owner")) return fail(backend_->fail_text);
  owner = window->label();
  return {};
}
Status HeadlessWindow::set_shadow(Shadow value) {
  backend_->record("set_shadow " + options.label + (value == Shadow::On ? " on" : " off"));
  if (backend_->take_failure("set_shadow")) return fail(backend_->fail_text);
  shadow = value;
  return {};
}
Status HeadlessWindow::set_ignore_cursor_events(CursorEvents events) {
  backend_->record("set_ignore_cursor_events " + options.label + (events == CursorEvents::Ignore ? " ignore" : " take"));
  if (backend_->take_failure("set_ignore_cursor_events")) return fail(backend_->fail_text);
  cursor_events = events;
  return {};
}
Result<double> HeadlessWindow::scale_factor() {
  if (backend_->take_failure("scale_factor")) return fail(backend_->fail_text);
  return scale;
}
Status HeadlessWindow::set_outer_position(PhysicalPosition where) {
  backend_->record("set_outer_position " + options.label);
  if (backend_->take_failure("set_outer_position")) return fail(backend_->fail_text);
  position = where;
  return {};
}
Status HeadlessWindow::show() {
  backend_->record("show_window " + options.label);
  if (backend_->take_failure("show_window")) return fail(backend_->fail_text);
  visible = true;
  return {};
}
Status HeadlessWindow::hide() {
  backend_->record("hide_window " + options.label);
  if (backend_->take_failure("hide_window")) return fail(backend_->fail_text);
  visible = false;
  return {};
}
Status HeadlessWindow::focus() {
  backend_->record("focus_window " + options.label);
  if (backend_->take_failure("focus_window")) return fail(backend_->fail_text);
  return {};
}
Status HeadlessWindow::close() {
  backend_->record("close_window " + options.label);
  if (backend_->take_failure("close_window")) return fail(backend_->fail_text);
  // Each child not already closed is reported to the core. The window is then dropped from
  // window_list, so find and windows() no longer see it.
  for (auto& child : children) {
    if (!child->closed) backend_->webview_closed(*child);
  }
  std::erase_if(backend_->window_list, [&](const auto& w) { return w.get() == this; });
  return {};
}
std::vector<std::shared_ptr<WebviewBackend>> HeadlessWindow::webviews() {
  std::vector<std::shared_ptr<WebviewBackend>> out;
  for (auto& child : children) {
    if (!child->closed) out.push_back(child);
  }
  return out;
}
Result<std::shared_ptr<WebviewBackend>> HeadlessWindow::add_child_webview(const WebviewOptions& webview,
                                                                          LogicalPosition where, LogicalSize size) {
  backend_->record("add_child_webview " + options.label + " " + webview.label);
  if (backend_->take_failure("add_child_webview")) return fail(backend_->fail_text);
  // A web-view window refuses a second view, after the call has been recorded and the failure
  // check made.
  if (webview_window) return fail("a web-view window holds exactly one web view");
  // The child keeps its window's label as window_label.
  auto child = std::make_shared<HeadlessWebview>(backend_, options.label, webview);
  child->rect = {where, size};
  children.push_back(child);
  return std::shared_ptr<WebviewBackend>(child);
}

Result<std::shared_ptr<WindowBackend>> HeadlessBackend::create_window(const WindowOptions& options) {
  record("create_window " + options.label);
  if (take_failure("create_window")) return fail(fail_text);
  auto window = std::make_shared<HeadlessWindow>(this, options, false);
  window_list.push_back(window);
  return std::shared_ptr<WindowBackend>(window);
}

Result<std::shared_ptr<WindowBackend>> HeadlessBackend::create_webview_window(const WindowOptions& options,
                                                                              const WebviewOptions& webview) {
  record("create_webview_window " + options.label);
  if (take_failure("create_webview_window")) return fail(fail_text);
  auto window = std::make_shared<HeadlessWindow>(this, options, true);
  auto child = std::make_shared<HeadlessWebview>(this, options.label, webview);
  // The only view of a web-view window starts at the origin and covers the whole logical inner
  // size.
  child->rect = {{0, 0}, options.inner_size};
  window->children.push_back(child);
  window_list.push_back(window);
  return std::shared_ptr<WindowBackend>(window);
}

std::vector<std::shared_ptr<WindowBackend>> HeadlessBackend::windows() { return {window_list.begin(), window_list.end()}; }

// Returns false once stop has run, so jobs posted after that are refused rather than queued.
bool HeadlessBackend::post_to_main(std::function<void()> job) {
  std::lock_guard lock(queue_mutex_);
  if (!running_) return false;
  queue_.push_back(std::move(job));
  return true;
}

// The lock is held only while a job is taken off the queue, so a running job may post more jobs
// without deadlock. At most `most` jobs run per call.
int HeadlessBackend::pump(std::size_t most) {
  int ran = 0;
  while (std::size_t(ran) < most) {
    std::function<void()> job;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return ran;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
    ++ran;
  }
  return ran;
}

std::size_t HeadlessBackend::queued() {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

// Calls on_ready first, then pumps over and over until stop sets stopped_with. A queued job that
// calls stop ends the loop.
int HeadlessBackend::run_loop(std::function<void()> on_ready) {
  on_ready();
  while (!stopped_with) pump();
  return *stopped_with;
}

void HeadlessBackend::stop(int code) {
  record("stop " + std::to_string(code));
  stopped_with = code;
  std::lock_guard lock(queue_mutex_);
  // running_ is changed under the queue lock so it cannot race with post_to_main.
  running_ = false;
}

Status HeadlessBackend::open_external(const std::string& url) {
  record("open_external " + url);
  if (take_failure("open_external")) return fail(fail_text);
  opened_externally.push_back(url);
  return {};
}

void HeadlessBackend::show_folder_dialog(FolderCallback done) {
  record("show_folder_dialog");
  // With no answer set, the callback is dropped and never called.
  if (folder_answer) done(*folder_answer);
}

HeadlessWindow* HeadlessBackend::find(std::string_view label) {
  for (auto& window : window_list) {
    if (window->options.label == label) return window.get();
  }
  return nullptr;
}

bool HeadlessBackend::take_failure(std::string_view operation) {
  // A match clears fail_next, so the armed failure hits only the next call of that operation.
  if (fail_next && *fail_next == operation) {
    fail_next.reset();
    return true;
  }
  return false;
}

void HeadlessBackend::webview_closed(const WebviewBackend& webview) {
  // Does nothing before attach has given a core.
  if (core_) core_->webview_closed(webview.id());
}

HeadlessApp make_headless_app(AppBuilder& builder, AppContext context) {
  // The builder takes ownership of the backend. The raw pointer is kept so tests can inspect and
  // steer it after handing it over.
  auto backend = std::make_unique<HeadlessBackend>();
  HeadlessBackend* raw = backend.get();
  auto app = builder.build(std::move(context), std::move(backend));
  return HeadlessApp{std::move(*app), raw};
}

}  // namespace korvi::platform::testing
