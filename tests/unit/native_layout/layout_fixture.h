// Window "main" with the host web view and some pane web views on the headless backend, and
// the layout manager they are placed by.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "env_guard.h"
#include "native_layout/layout_manager.h"
#include "platform/testing/headless_backend.h"

namespace korvi::testing {

struct LayoutFixture {
  EnvGuard env;
  // Shared so that builder.manage registers the same manager the fixture later locks and lays out
  // through.
  std::shared_ptr<NativeWebviewLayoutManager> manager = std::make_shared<NativeWebviewLayoutManager>();
  platform::AppBuilder builder;
  std::optional<platform::testing::HeadlessApp> headless;
  platform::testing::HeadlessWindow* main = nullptr;

  // Fields are built in declaration order, so manager and builder exist before the body; headless
  // is optional so the app is made only after the manager is registered.
  explicit LayoutFixture(const std::vector<std::string>& panes = {"pane-a", "pane-b"}) {
    // Both variables are cleared so the outer environment can't change how the layout runs in
    // these tests.
    env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
    env.set("KORVI_PANE_LAYOUT_DEBUG", std::nullopt);
    builder.manage(manager);
    headless.emplace(platform::testing::make_headless_app(builder));
    platform::WindowOptions options;
    options.label = "main";
    options.inner_size = {1200, 800};
    (void)backend().create_window(options);
    main = backend().find("main");
    add_webview("main-host");
    for (const auto& label : panes) add_webview(label);
    // Drops the calls made while building, so take_calls returns only those a test causes.
    backend().calls.clear();
  }

  platform::AppHandle app() const { return headless->app.handle(); }
  platform::testing::HeadlessBackend& backend() const { return *headless->backend; }

  void add_webview(const std::string& label) {
    platform::WebviewOptions options;
    options.label = label;
    (void)main->add_child_webview(options, {5, 5}, {10, 10});
  }
  platform::testing::HeadlessWebview& view(const std::string& label) {
    for (auto& child : main->children) {
      if (child->options.label == label) return *child;
    }
    // A label with no child ends the test process rather than returning a bad reference.
    std::abort();
  }
  void report_top(double top_height) {
    std::lock_guard lock(manager->mutex);
    manager->metrics.top_height = top_height;
    manager->applied_slot = StaleSlot{};
  }
  Status apply() { return apply_layout(*manager, app()); }
  // The calls since the last time they were taken.
  std::vector<std::string> take_calls() {
    // A moved-from vector is valid but unspecified, so it is cleared to be surely empty for the
    // next take.
    auto calls = std::move(backend().calls);
    backend().calls.clear();
    return calls;
  }
  PaneEntry entry(const std::string& label) {
    std::lock_guard lock(manager->mutex);
    return manager->panes.at(label);
  }
};

inline platform::LogicalRect rect(double x, double y, double width, double height) {
  return {{x, y}, {width, height}};
}

// Exact comparison of all four fields, with no tolerance.
inline bool same_rect(const platform::LogicalRect& a, const platform::LogicalRect& b) {
  return a.position.x == b.position.x && a.position.y == b.position.y && a.size.width == b.size.width &&
         a.size.height == b.size.height;
}

}  // namespace korvi::testing
