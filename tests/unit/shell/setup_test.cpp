/*
 * Tests setup_shell's two shapes, chosen by KORVI_NATIVE_CHILD_WEBVIEWS. When unset, the shell
 * uses a plain main window with a main-host child webview that fills it, with auto-resize off.
 * With "off" or "0", the value trimmed, it uses one webview window named main with a dark
 * background, and WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS trimmed as extra browser arguments.
 * KORVI_PANE_LAYOUT_DEBUG opens devtools only when main-host exists. A failing backend step
 * returns its error and stops setup.
 */
#include <gtest/gtest.h>

#include "env_guard.h"
#include "fixture.h"
#include "main/setup.h"

namespace korvi {
namespace {

using platform::Resize;
using platform::Rgba;

// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS is set but must not reach the host in this shape. The
// calls check the exact order: create the window, add the child, then turn auto-resize off.
TEST(Setup, NativeShapeIsWindowMainWithChildMainHost) {
  EnvGuard env;
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
  env.set("KORVI_PANE_LAYOUT_DEBUG", std::nullopt);
  env.set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--should-not-be-read");
  testing::ShellFixture shell;
  ASSERT_TRUE(setup_shell(shell.app(), shell.origin));

  auto& backend = shell.backend();
  ASSERT_EQ(backend.window_list.size(), 1u);
  auto& window = *backend.window_list[0];
  EXPECT_EQ(window.options.label, "main");
  EXPECT_EQ(window.options.title, "korvi");
  EXPECT_FALSE(window.webview_window);
  EXPECT_EQ(window.options.inner_size.width, 1200);
  EXPECT_EQ(window.options.inner_size.height, 800);
  EXPECT_FALSE(window.options.background.has_value());
  EXPECT_FALSE(window.options.position.has_value());

  ASSERT_EQ(window.children.size(), 1u);
  auto& host = *window.children[0];
  EXPECT_EQ(host.options.label, "main-host");
  EXPECT_EQ(host.options.url, "index.html");
  EXPECT_EQ(host.rect.position.x, 0);
  EXPECT_EQ(host.rect.position.y, 0);
  EXPECT_EQ(host.rect.size.width, 1200);
  EXPECT_EQ(host.rect.size.height, 800);
  // The host starts at 0,0 with the window's 1200 by 800 size, and auto-resize is off.
  EXPECT_EQ(host.auto_resize, Resize::Off);
  EXPECT_FALSE(host.options.background.has_value());
  EXPECT_FALSE(host.options.additional_browser_args.has_value());
  EXPECT_TRUE(host.options.extra_init_scripts.empty());
  EXPECT_TRUE(static_cast<bool>(host.options.on_navigation));
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"create_window main", "add_child_webview main main-host",
                                                    "set_auto_resize main-host off"}));
}

// " off " is trimmed to select this shape. For the arguments, unset or blank gives none, "  --a
// --b  " becomes "--a --b", and text with the invalid byte 0xff gives none.
TEST(Setup, OffShapeIsOneDarkWebviewWindowMain) {
  struct Case {
    std::optional<std::string> args;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"  --a --b  ", "--a --b"},
      {std::string("--x\xff"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.value_or("<unset>"));
    EnvGuard env;
    env.set("KORVI_NATIVE_CHILD_WEBVIEWS", " off ");
    env.set("KORVI_PANE_LAYOUT_DEBUG", std::nullopt);
    env.set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", c.args);
    testing::ShellFixture shell;
    ASSERT_TRUE(setup_shell(shell.app(), shell.origin));
    auto& backend = shell.backend();
    ASSERT_EQ(backend.window_list.size(), 1u);
    auto& window = *backend.window_list[0];
    EXPECT_TRUE(window.webview_window);
    EXPECT_EQ(window.options.label, "main");
    EXPECT_EQ(window.options.title, "korvi");
    EXPECT_EQ(window.options.inner_size.width, 1200);
    EXPECT_EQ(window.options.inner_size.height, 800);
    // Window and host share the background 11, 11, 12, 255.
    EXPECT_EQ(window.options.background, (Rgba{11, 11, 12, 255}));
    ASSERT_EQ(window.children.size(), 1u);
    auto& host = *window.children[0];
    EXPECT_EQ(host.options.label, "main");
    EXPECT_EQ(host.options.url, "index.html");
    EXPECT_EQ(host.options.background, (Rgba{11, 11, 12, 255}));
    EXPECT_EQ(host.options.additional_browser_args, c.expected);
    EXPECT_TRUE(static_cast<bool>(host.options.on_navigation));
  }
}

// " 1 " and "true" both switch debug on. With "0" the shape has only a webview called main, so
// devtools stay closed and the line lists the labels that do exist.
TEST(Setup, LayoutDebugOpensHostDevtoolsOnlyInNativeShape) {
  {
    EnvGuard env;
    env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
    env.set("KORVI_PANE_LAYOUT_DEBUG", " 1 ");
    testing::ShellFixture shell;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup_shell(shell.app(), shell.origin));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[panes] 已打开 devtools（宿主 webview）\n");
    EXPECT_TRUE(shell.backend().window_list[0]->children[0]->devtools_open);
  }
  {
    EnvGuard env;
    env.set("KORVI_NATIVE_CHILD_WEBVIEWS", "0");
    env.set("KORVI_PANE_LAYOUT_DEBUG", "true");
    testing::ShellFixture shell;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup_shell(shell.app(), shell.origin));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[panes] devtools 未打开：窗口下没有 main-host —— 现有 [\"main\"]\n");
    EXPECT_FALSE(shell.backend().window_list[0]->children[0]->devtools_open);
  }
}

// Whichever of the three native steps fails, setup returns "simulated failure" and prints nothing,
// showing devtools are not reached after a failure.
TEST(Setup, FailuresReturnThePlatformErrorAndStopThere) {
  for (const char* operation : {"create_window", "add_child_webview", "set_auto_resize"}) {
    SCOPED_TRACE(operation);
    EnvGuard env;
    env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
    env.set("KORVI_PANE_LAYOUT_DEBUG", "1");
    testing::ShellFixture shell;
    shell.backend().fail_next = operation;
    ::testing::internal::CaptureStderr();
    auto status = setup_shell(shell.app(), shell.origin);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no devtools after a failure
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "simulated failure");
  }
  // In the off shape, a failed create_webview_window leaves no window behind.
  EnvGuard env;
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", "off");
  testing::ShellFixture shell;
  shell.backend().fail_next = "create_webview_window";
  auto status = setup_shell(shell.app(), shell.origin);
  ASSERT_FALSE(status);
  EXPECT_TRUE(shell.backend().window_list.empty());
}

// The host web view's navigation hook is held by the backend that the application owns, so
// it must not keep the application alive in turn. A setup that fails once the host web view
// exists starts no boot, so nothing else holds the application.
TEST(Setup, TheNavigationHookDoesNotKeepTheApplicationAlive) {
  EnvGuard env;
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
  env.set("KORVI_PANE_LAYOUT_DEBUG", std::nullopt);
  // A weak_ptr does not keep the core alive. It expiring once the fixture is gone shows the host's
  // navigation hook does not hold the application strongly.
  std::weak_ptr<platform::AppCore> core;
  {
    testing::ShellFixture shell;
    core = shell.app().core();
    shell.backend().fail_next = "set_auto_resize";
    ASSERT_FALSE(setup_shell(shell.app(), shell.origin));
    ASSERT_TRUE(static_cast<bool>(shell.backend().window_list.at(0)->children.at(0)->options.on_navigation));
  }
  EXPECT_TRUE(core.expired());
}

// Labels are joined with ", " inside brackets, each in double quotes, with inner quotes escaped by
// a backslash.
TEST(Setup, DebugLabelListQuotesEachLabel) {
  EXPECT_EQ(debug_label_list({}), "[]");
  EXPECT_EQ(debug_label_list({"main"}), "[\"main\"]");
  EXPECT_EQ(debug_label_list({"a", "pane-\"x\""}), "[\"a\", \"pane-\\\"x\\\"\"]");
}

}  // namespace
}  // namespace korvi
