/*
 * Tests the commands pane_layout_set_metrics, pane_layout_set_mode and pane_layout_debug_state
 * through the headless shell, sending each command as it would come from a web view. Host builds
 * window "main" at 800 by 600 with its host web view and the child "pane-a", wanted visible, then
 * clears the call log. The tests check that arguments are read before the window check, that only
 * window "main" is accepted, that mode names and metrics are checked, that new state is stored
 * even when the following apply fails, and the shape of the debug reply.
 */
#include <gtest/gtest.h>

#include <limits>

#include "call_helper.h"
#include "env_guard.h"
#include "layout_fixture.h"
#include "native_layout/layout_commands.h"

namespace korvi {
namespace {

using platform::Json;
using testing::call_command;
using testing::json_payload;

// The headless shell with window "main" (800 by 600), its host web view and "pane-a"
// wanted visible.
struct Host {
  // Both switches are cleared so each test starts in native mode with debug lines off, and sets
  // them itself where it needs them.
  EnvGuard env;
  testing::ShellFixture shell;
  platform::testing::HeadlessWindow* main;

  Host() {
    env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
    env.set("KORVI_PANE_LAYOUT_DEBUG", std::nullopt);
    testing::ensure_window(shell, "main", "main-host");
    main = shell.backend().find("main");
    platform::WebviewOptions options;
    options.label = "pane-a";
    (void)main->add_child_webview(options, {0, 0}, {10, 10});
    upsert_pane(manager(), "pane-a", PaneVisibility::Visible);
    shell.backend().calls.clear();
  }
  NativeWebviewLayoutManager& manager() { return shell.app().state<NativeWebviewLayoutManager>(); }
  Result<Json> call(const std::string& name, Json payload, const std::string& window = "main",
                    const std::string& webview = "main-host") {
    return call_command(shell, name, json_payload(std::move(payload)), window, webview).get(shell);
  }
  // pane-a is the second child of window "main", after the host web view.
  platform::LogicalRect pane_rect() { return main->children[1]->rect; }
  // Copies the metrics under the manager's lock, since commands write them from their own path.
  LayoutMetrics metrics() {
    std::lock_guard lock(manager().mutex);
    return manager().metrics;
  }
};

// The window label must be exactly "main": a different case or a trailing space is refused too,
// and a refused call leaves the stored metrics and mode untouched.
TEST(LayoutCommands, OnlyWindowMainPassesTheHostCheckAfterTheArgumentsAreRead) {
  Host host;
  const std::vector<std::pair<std::string, Json>> calls = {
      {"pane_layout_set_metrics", {{"metrics", {{"topHeight", 56}}}}},
      {"pane_layout_set_mode", {{"mode", "host-fullscreen"}}},
      {"pane_layout_debug_state", Json::object()},
  };
  for (const auto& [name, payload] : calls) {
    SCOPED_TRACE(name);
    for (const char* window : {"pane-x", "Main", "main "}) {
      auto reply = host.call(name, payload, window, "pane-x");
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "PANE_RELAY_NOT_HOST");
    }
  }
  EXPECT_FALSE(host.metrics().top_height);
  EXPECT_EQ(host.manager().mode, LayoutMode::Workspace);

  // Unreadable arguments fail with the argument error first, from any window.
  auto metrics = host.call("pane_layout_set_metrics", {{"metrics", "wide"}}, "pane-x", "pane-x");
  ASSERT_FALSE(metrics);
  EXPECT_NE(metrics.error().find("metrics"), std::string::npos) << metrics.error();
  EXPECT_NE(metrics.error().find("struct LayoutMetrics"), std::string::npos) << metrics.error();
  auto mode = host.call("pane_layout_set_mode", Json::object(), "pane-x", "pane-x");
  ASSERT_FALSE(mode);
  EXPECT_NE(mode.error().find("mode"), std::string::npos) << mode.error();
  EXPECT_NE(mode.error(), "PANE_RELAY_NOT_HOST");
}

// Mode names must match byte for byte, and a refused name makes no backend call.
TEST(LayoutCommands, ModeNamesAreTakenByteForByte) {
  Host host;
  for (const char* refused : {"Workspace", " workspace", "workspace ", "host_fullscreen", "HostFullscreen", ""}) {
    SCOPED_TRACE(refused);
    auto reply = host.call("pane_layout_set_mode", {{"mode", refused}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "PANE_LAYOUT_INVALID_MODE");
  }
  EXPECT_TRUE(host.shell.backend().calls.empty());

  EXPECT_EQ(*host.call("pane_layout_set_mode", {{"mode", "host-fullscreen"}}), Json(nullptr));
  EXPECT_EQ(host.manager().mode, LayoutMode::HostFullscreen);
  host.shell.backend().calls.clear();
  // Setting the same mode again still applies the layout.
  EXPECT_EQ(*host.call("pane_layout_set_mode", {{"mode", "host-fullscreen"}}), Json(nullptr));
  // The host is shown and focused again and the pane hidden again, because fullscreen hides panes
  // on every apply.
  EXPECT_EQ(host.shell.backend().calls,
            (std::vector<std::string>{"show_webview main-host", "focus_webview main-host", "hide_webview pane-a"}));
  EXPECT_EQ(*host.call("pane_layout_set_mode", {{"mode", "workspace"}}), Json(nullptr));
  EXPECT_EQ(host.manager().mode, LayoutMode::Workspace);
}

// When the apply fails its text becomes the reply, but the metrics and the mode sent with the
// command stay stored.
TEST(LayoutCommands, ApplyFailureIsTheReplyAndTheNewStateStays) {
  Host host;
  host.shell.backend().fail_next = "set_bounds";
  auto metrics = host.call("pane_layout_set_metrics", {{"metrics", {{"topHeight", 56}}}});
  ASSERT_FALSE(metrics);
  EXPECT_EQ(metrics.error(), "simulated failure");
  EXPECT_EQ(host.metrics().top_height, 56);

  host.shell.backend().fail_next = "show_webview";
  auto mode = host.call("pane_layout_set_mode", {{"mode", "host-fullscreen"}});
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error(), "simulated failure");
  EXPECT_EQ(host.manager().mode, LayoutMode::HostFullscreen);
}

// With 800 wide, 0.34 × 800 = 272 is raised to the 280 minimum, so the pane sits at x 520. The
// array form follows the member order, and its fifth element is the bottom band: 600 - 56 - 100 =
// 444 high. A null top band leaves no slot, so the pane is hidden.
TEST(LayoutCommands, AcceptedMetricsAreStoredWholeAndPlaceThePanes) {
  struct Case {
    const char* name;
    Json metrics;
    std::optional<platform::LogicalRect> pane;  // none: hidden
  } cases[] = {
      // 800 wide: the ratio gives 272, raised to the smallest pane of 280.
      {"top band", {{"topHeight", 56}}, testing::rect(520, 56, 280, 544)},
      {"negative zero top band", {{"topHeight", -0.0}}, testing::rect(520, 0, 280, 600)},
      {"array form", Json::array({56, nullptr, nullptr, nullptr, 100}), testing::rect(520, 56, 280, 444)},
      {"negative pane width", {{"topHeight", 56}, {"paneWidth", -50}}, testing::rect(520, 56, 1, 544)},
      {"huge and negative values are clamped",
       {{"topHeight", 56}, {"leftWidth", -1e300}, {"paneRatio", 0}, {"bottomHeight", -3}},
       testing::rect(0, 56, 280, 544)},
      {"null top band", {{"topHeight", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    {
      // A band reported before, so that each case replaces it whole.
      std::lock_guard lock(host.manager().mutex);
      host.manager().metrics.top_height = 10;
      host.manager().metrics.min_width = 400;
      // A dummy applied slot makes sure the apply compares against old values and places the pane.
      host.manager().applied_slot = std::optional<PaneRect>(PaneRect{1, 1, 1, 1});
    }
    auto reply = host.call("pane_layout_set_metrics", {{"metrics", c.metrics}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, Json(nullptr));
    // A report replaces the stored metrics whole, so the earlier min_width of 400 goes back to the
    // default of 280.
    EXPECT_EQ(host.metrics().min_width, 280);
    auto& pane = *host.main->children[1];
    if (c.pane) {
      EXPECT_TRUE(testing::same_rect(pane.rect, *c.pane))
          << pane.rect.position.x << "," << pane.rect.position.y << " " << pane.rect.size.width << "x"
          << pane.rect.size.height;
      EXPECT_TRUE(pane.visible);
    } else {
      EXPECT_FALSE(pane.visible);
      EXPECT_EQ(std::get<std::optional<PaneRect>>(host.manager().applied_slot), std::nullopt);
    }
  }
}

// Each case holds a value the command refuses. The refusal line lists every field of the report
// and is written even with debug lines off. The old top band stays, the applied slot is not marked
// stale, and no backend call is made.
TEST(LayoutCommands, RefusedMetricsWriteTheirLineEvenWithoutDebugAndKeepTheOldOnes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json metrics;
    const char* line;
  } cases[] = {
      {{{"topHeight", -1}},
       "top_height=Some(-1.0) min_width=280 left_width=None pane_width=None bottom_height=0"},
      {{{"minWidth", 0.5}, {"bottomHeight", 12.5}, {"leftWidth", 3}, {"paneWidth", 120.25}},
       "top_height=None min_width=0.5 left_width=Some(3.0) pane_width=Some(120.25) bottom_height=12.5"},
      {{{"topHeight", inf}}, "top_height=Some(inf) min_width=280 left_width=None pane_width=None bottom_height=0"},
      {{{"topHeight", 56}, {"minWidth", inf}},
       "top_height=Some(56.0) min_width=inf left_width=None pane_width=None bottom_height=0"},
      {{{"minWidth", -inf}},
       "top_height=None min_width=-inf left_width=None pane_width=None bottom_height=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Host host;
    {
      std::lock_guard lock(host.manager().mutex);
      host.manager().metrics.top_height = 40;
      host.manager().applied_slot = std::optional<PaneRect>();
    }
    ::testing::internal::CaptureStderr();
    auto reply = host.call("pane_layout_set_metrics", {{"metrics", c.metrics}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("[panes] 拒绝几何上报 PANE_LAYOUT_INVALID_METRICS: ") + c.line + "\n");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "PANE_LAYOUT_INVALID_METRICS");
    EXPECT_EQ(host.metrics().top_height, 40);
    EXPECT_FALSE(std::holds_alternative<StaleSlot>(host.manager().applied_slot));
    EXPECT_TRUE(host.shell.backend().calls.empty());
  }
}

// Before any report the reply gives the default ratio 0.34, bottom band 0 and minimum width 280,
// with the window's logical size and the pane count. The native switch is off here, so
// nativeEnabled is false.
TEST(LayoutCommands, DebugStateBeforeAnyReport) {
  Host host;
  host.env.set("KORVI_NATIVE_CHILD_WEBVIEWS", "off");
  auto reply = host.call("pane_layout_debug_state", Json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (Json{{"mode", "workspace"},
                          {"metrics",
                           {{"topHeight", nullptr},
                            {"leftWidth", nullptr},
                            {"paneWidth", nullptr},
                            {"paneRatio", 0.34},
                            {"bottomHeight", 0.0},
                            {"minWidth", 280.0},
                            {"scaleFactor", nullptr}}},
                          {"contentSlot", nullptr},
                          {"windowWidth", 800.0},
                          {"windowHeight", 600.0},
                          {"nativeEnabled", false},
                          {"paneCount", 1}}));
  // Numbers are written as doubles, the count as an integer.
  const std::string text = reply->dump();
  EXPECT_NE(text.find("\"minWidth\":280.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"bottomHeight\":0.0"), std::string::npos) << text;
  EXPECT_TRUE((*reply)["paneCount"].is_number_unsigned());
  // The members keep their documented order in the reply text.
  auto window = host.shell.app().get_window("main");
  ASSERT_TRUE(window);
  // The function is called directly so that the member order of its reply can be checked in the
  // dumped text.
  auto ordered = pane_layout_debug_state(*window, host.manager());
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(ordered->dump(),
            "{\"mode\":\"workspace\",\"metrics\":{\"topHeight\":null,\"leftWidth\":null,\"paneWidth\":null,"
            "\"paneRatio\":0.34,\"bottomHeight\":0.0,\"minWidth\":280.0,\"scaleFactor\":null},"
            "\"contentSlot\":null,\"windowWidth\":800.0,\"windowHeight\":600.0,\"nativeEnabled\":false,"
            "\"paneCount\":1}");
}

// A null ratio is stored as null and the scale factor as sent, and fullscreen mode leaves no
// content slot in the reply.
TEST(LayoutCommands, DebugStateReportsTheStoredStateAndTheUnflooredWindowSize) {
  Host host;
  ASSERT_TRUE(host.call("pane_layout_set_metrics",
                        {{"metrics", {{"topHeight", 0}, {"paneRatio", nullptr}, {"scaleFactor", 2}}}}));
  ASSERT_TRUE(host.call("pane_layout_set_mode", {{"mode", "host-fullscreen"}}));
  auto fullscreen = host.call("pane_layout_debug_state", Json::object());
  ASSERT_TRUE(fullscreen);
  EXPECT_EQ((*fullscreen)["mode"], "host-fullscreen");
  EXPECT_EQ((*fullscreen)["metrics"]["paneRatio"], nullptr);
  EXPECT_EQ((*fullscreen)["metrics"]["scaleFactor"], 2.0);
  EXPECT_EQ((*fullscreen)["contentSlot"], nullptr);
  EXPECT_EQ((*fullscreen)["nativeEnabled"], true);

  ASSERT_TRUE(host.call("pane_layout_set_mode", {{"mode", "workspace"}}));
  // At scale 2 the window is 0 by 600 logical. The reply gives the width as 0, while the slot it
  // reports has been raised to a width of 1.
  host.main->physical_size = platform::PhysicalSize{0, 1200};  // minimised width
  host.main->scale = 2;
  auto minimised = host.call("pane_layout_debug_state", Json::object());
  ASSERT_TRUE(minimised);
  EXPECT_EQ((*minimised)["windowWidth"], 0.0);
  EXPECT_EQ((*minimised)["windowHeight"], 600.0);
  EXPECT_EQ((*minimised)["contentSlot"], (Json{{"x", 0.0}, {"y", 0.0}, {"width", 1.0}, {"height", 600.0}}));

  // A failed scale read ends the debug command with the backend's text.
  host.shell.backend().fail_next = "scale_factor";
  auto unreadable = host.call("pane_layout_debug_state", Json::object());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "simulated failure");
}

// In owned-window mode both commands store their state and reply null without a backend call, and
// the slot stays StaleSlot.
TEST(LayoutCommands, OwnedWindowModeStoresMetricsWithoutTouchingWebViews) {
  Host host;
  host.env.set("KORVI_NATIVE_CHILD_WEBVIEWS", "false");
  EXPECT_EQ(*host.call("pane_layout_set_metrics", {{"metrics", {{"topHeight", 56}}}}), Json(nullptr));
  EXPECT_EQ(*host.call("pane_layout_set_mode", {{"mode", "host-fullscreen"}}), Json(nullptr));
  EXPECT_TRUE(host.shell.backend().calls.empty());
  EXPECT_EQ(host.metrics().top_height, 56);
  EXPECT_TRUE(std::holds_alternative<StaleSlot>(host.manager().applied_slot));
}

}  // namespace
}  // namespace korvi
