/*
 * Tests the pane_webview_window_create command on the headless backend, in native-child mode (the
 * pane is a child web view of the "main" window) and in owned-window mode (the pane is its own
 * borderless window). Each test builds a PaneShell, sends the command as the host page or another
 * page, then inspects the recorded backend calls, the resulting windows or web views, the relay
 * state and the layout manager. Caller, label and URL checks come first, and their order shows in
 * whether the host position has been recorded. Creating the same label again reuses what exists.
 * Failures of the injected backend operation become the reply text.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pane_fixture.h"

namespace korvi {
namespace {

using platform::Json;
using testing::error_of;
using testing::PaneMode;
using testing::PaneShell;

// Builds a valid argument object, and each key in `extra` replaces or adds one entry; for example
// {"visible", 1} replaces true with 1, and the command then refuses it.
Json create_args(const std::string& label, const std::string& url, Json extra = Json::object()) {
  Json args{{"label", label}, {"url", url}, {"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}, {"visible", true}};
  for (auto& [key, value] : extra.items()) args[key] = value;
  return args;
}

// The label must begin with the lower-case "pane-" prefix exactly, with anything after it; "pane-"
// alone passes, while a leading space, other casing or a missing hyphen is refused with
// PANE_WEBVIEW_INVALID_LABEL.
TEST(PaneLabel, LongerThanFourBytesAndBeginningWithThePrefix) {
  for (const char* good : {"pane-", "pane-a", "pane-中文", "pane--"}) EXPECT_TRUE(is_pane_label(good)) << good;
  for (const char* bad : {"", "pane", "Pane-a", "PANE-a", "pan-e", "panea", "main", "xpane-a", " pane-a"}) {
    EXPECT_FALSE(is_pane_label(bad)) << bad;
    auto refused = validate_pane_label(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "PANE_WEBVIEW_INVALID_LABEL");
  }
}

// The label goes inside double quotes with quote, backslash and newline escaped and non-ASCII text
// kept; configurable:false makes the property fixed, and the boot script follows straight after
// the semicolon.
TEST(PaneInitScript, DefinesTheReadOnlyLabelThenTheBootScript) {
  EXPECT_EQ(pane_init_script("pane-a", std::nullopt),
            "Object.defineProperty(window,'__KORVI_SHELL_PANE_LABEL__',{value:\"pane-a\",configurable:false});");
  EXPECT_EQ(pane_init_script("pane-\"q\\\n中", std::string("boot();")),
            "Object.defineProperty(window,'__KORVI_SHELL_PANE_LABEL__',{value:\"pane-\\\"q\\\\\\n中\","
            "configurable:false});boot();");
}

// Only window "main" may create panes: a pane window, a window named "main-host" and "Main" (case
// differs) are all refused even though their label and URL are invalid too.
TEST(PaneCreate, CallerOtherThanMainIsRefusedBeforeAnythingIsRead) {
  PaneShell panes;
  panes.host_window()->position = {7, 8};
  for (const auto& [window, webview] : std::vector<std::pair<std::string, std::string>>{
           {"pane-a", "pane-a"}, {"main-host", "main-host"}, {"Main", "x"}}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(error_of(panes.call_from(window, webview, "pane_webview_window_create", create_args("bad", "nope"))),
              "PANE_RELAY_NOT_HOST");
  }
  // No host position was stored, so the refusal came before the host window was read.
  EXPECT_FALSE(lock_relay_state(panes.relay())->host_position);
}

TEST(PaneCreate, LabelAndUrlChecks) {
  struct Case {
    std::string label;
    std::string url;
    std::string reply;
  };
  // Both modes must give the same replies for the same bad input.
  for (auto mode : {PaneMode::Native, PaneMode::Owned}) {
    for (const auto& c : std::vector<Case>{
             {"pane", "http://127.0.0.1/", "PANE_WEBVIEW_INVALID_LABEL"},
             {"Pane-a", "http://127.0.0.1/", "PANE_WEBVIEW_INVALID_LABEL"},
             {"pane-a", "file:///etc/passwd", "PANE_WEBVIEW_INVALID_URL"},
             {"pane-a", "about:blank", "PANE_WEBVIEW_INVALID_URL"},
             {"pane-a", "ftp://127.0.0.1/x", "PANE_WEBVIEW_INVALID_URL"},
             {"pane-a", "korvi://localhost/index.html", "PANE_WEBVIEW_INVALID_URL"},
             {"pane-a", "javascript:alert(1)", "PANE_WEBVIEW_INVALID_URL"},
             {"pane-a", "/relative/page", "PANE_WEBVIEW_INVALID_URL"},
             {"pane-a", "page.html", "PANE_WEBVIEW_INVALID_URL"},
             {"pane-a", "http://", "PANE_WEBVIEW_INVALID_URL"},
         }) {
      PaneShell panes(mode);
      SCOPED_TRACE(c.label + " " + c.url);
      panes.host_window()->position = {30, 40};
      EXPECT_EQ(error_of(panes.host_call("pane_webview_window_create", create_args(c.label, c.url))), c.reply);
      // The host position is recorded before the url is looked at, not before the label.
      EXPECT_EQ(lock_relay_state(panes.relay())->host_position.has_value(), c.reply == "PANE_WEBVIEW_INVALID_URL");
      // A refused create must not reach the backend in either mode.
      EXPECT_TRUE(panes.calls_of({"add_child_webview", "create_webview_window", "navigate"}).empty());
    }
  }
}

// The argument types are checked before the label or URL matter.
TEST(PaneCreate, ArgumentKindsAreCheckedFirst) {
  PaneShell panes;
  auto reply = panes.host_call("pane_webview_window_create", create_args("pane-a", "http://x/", {{"visible", 1}}));
  ASSERT_FALSE(reply);
  // The type error names the offending key.
  EXPECT_NE(reply.error().find("visible"), std::string::npos);
  // No chromeBoot, or a null one, runs with no extra script.
  ASSERT_TRUE(panes.host_call("pane_webview_window_create", create_args("pane-a", "http://x/", {{"chromeBoot", nullptr}})));
  // With chromeBoot null, only the label script is injected.
  EXPECT_EQ(panes.webview("main", "pane-a")->options.extra_init_scripts,
            std::vector<std::string>{pane_init_script("pane-a", std::nullopt)});
}

// --- native child mode ---

void report_top_band(PaneShell& panes) {
  // A top band height of 56 gives the layout a content slot; clearing the calls afterwards leaves
  // only the create's own calls to inspect.
  ASSERT_TRUE(panes.host_call("pane_layout_set_metrics", {{"metrics", {{"topHeight", 56}}}}));
  panes.backend().calls.clear();
}

TEST(PaneCreateNative, WithoutASlotTheNewPaneWaitsHiddenInTheCorner) {
  PaneShell panes;
  panes.host_window()->scale = 2;  // 2400 by 1600 physical pixels: 1200 by 800 logical
  panes.host_window()->physical_size = platform::PhysicalSize{2400, 1600};
  ASSERT_TRUE(panes.host_call("pane_webview_window_create", create_args("pane-a", "HTTP://EXAMPLE.COM/A?q")));
  auto* pane = panes.webview("main", "pane-a");
  ASSERT_TRUE(pane);
  // With no slot the pane is parked in the last logical pixel: 1200 - 1 = 1199 and 800 - 1 = 799,
  // at size 1 by 1.
  EXPECT_EQ(pane->rect.position.x, 1199);
  EXPECT_EQ(pane->rect.position.y, 799);
  EXPECT_EQ(pane->rect.size.width, 1);
  EXPECT_EQ(pane->rect.size.height, 1);
  // The scheme and host are lower-cased, while the path and query keep their case.
  EXPECT_EQ(pane->current_url, "http://example.com/A?q");
  EXPECT_EQ(pane->auto_resize, platform::Resize::Off);
  // The web view stays hidden, yet the layout keeps the requested visibility so that it can show
  // the pane once a slot exists.
  EXPECT_FALSE(pane->visible);
  EXPECT_EQ(pane->options.extra_init_scripts, std::vector<std::string>{pane_init_script("pane-a", std::nullopt)});
  {
    std::lock_guard lock(panes.layout().mutex);
    EXPECT_EQ(panes.layout().mode, LayoutMode::Workspace);
    ASSERT_TRUE(panes.layout().panes.contains("pane-a"));
    EXPECT_TRUE(panes.layout().panes.at("pane-a").visible);
  }
  // Once the host page reports its band, the layout places the pane and shows it.
  ASSERT_TRUE(panes.host_call("pane_layout_set_metrics", {{"metrics", {{"topHeight", 56}}}}));
  EXPECT_TRUE(pane->visible);
  // The pane moves to the top of the content area, below the 56-pixel band.
  EXPECT_EQ(pane->rect.position.y, 56);
}

TEST(PaneCreateNative, WithASlotTheNewPaneIsPlacedShownAndFocused) {
  PaneShell panes;
  report_top_band(panes);
  // Set after the band report, so the later check shows that the create itself records the host
  // position.
  panes.host_window()->position = {5, 6};
  // The position and size that the page passes have no effect in this mode.
  ASSERT_TRUE(panes.host_call("pane_webview_window_create", create_args("pane-a", "http://127.0.0.1:3000/p")));
  auto* pane = panes.webview("main", "pane-a");
  ASSERT_TRUE(pane);
  LayoutMetrics metrics;
  metrics.top_height = 56;
  // The expected slot is worked out from the same metrics and the 1200 by 800 logical host size.
  const auto slot = compute_content_slot(LayoutMode::Workspace, metrics, 1200, 800).content_slot;
  ASSERT_TRUE(slot);
  EXPECT_EQ(pane->rect.position.x, slot->x);
  EXPECT_EQ(pane->rect.size.width, slot->width);
  EXPECT_EQ(pane->rect.size.height, slot->height);
  EXPECT_TRUE(pane->visible);
  // Adding the child must come first and focusing it last, with showing in between.
  auto calls = panes.calls_of({"add_child_webview", "show_webview pane-a", "focus_webview pane-a"});
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "add_child_webview main pane-a");
  EXPECT_EQ(calls.back(), "focus_webview pane-a");
  EXPECT_EQ(lock_relay_state(panes.relay())->host_position->x, 5);
}

// Init scripts are fixed when the web view is built, so a second create navigates the existing
// view but keeps the first boot script.
TEST(PaneCreateNative, ASecondCreateReusesTheWebViewAndKeepsItsScript) {
  PaneShell panes;
  report_top_band(panes);
  ASSERT_TRUE(panes.host_call("pane_webview_window_create",
                              create_args("pane-a", "http://127.0.0.1/one", {{"chromeBoot", "first();"}})));
  ASSERT_TRUE(panes.host_call("pane_webview_window_create",
                              create_args("pane-a", "http://127.0.0.1/two", {{"chromeBoot", "second();"}, {"visible", false}})));
  EXPECT_EQ(panes.calls_of({"add_child_webview"}).size(), 1u);
  auto* pane = panes.webview("main", "pane-a");
  EXPECT_EQ(pane->current_url, "http://127.0.0.1/two");
  EXPECT_EQ(pane->options.extra_init_scripts, std::vector<std::string>{pane_init_script("pane-a", "first();")});
  std::lock_guard lock(panes.layout().mutex);
  // The second create's visible=false is recorded in the layout.
  EXPECT_FALSE(panes.layout().panes.at("pane-a").visible);
}

// Creates of one label at once, each step on the main thread taken side by side with the
// others': one adds the web view, every other one finds it.
TEST(PaneCreateNative, CreatesOfOneLabelAtOnceMakeOnePane) {
  PaneShell panes;
  report_top_band(panes);
  std::vector<testing::CallOutcome> creates;
  // Eight concurrent creates of one label, each from window "main" and web view "main-host", as
  // the host page would send them.
  for (int i = 0; i < 8; ++i) {
    creates.push_back(testing::call_command(panes.shell, "pane_webview_window_create",
                                            testing::json_payload(create_args("pane-a", "http://127.0.0.1/")),
                                            "main", "main-host"));
  }
  // Counts the creates whose reply is not ready yet.
  auto running = [&] {
    return std::size_t(std::ranges::count_if(creates, [](auto& call) {
      return call.reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }));
  };
  while (std::size_t left = running()) {
    // Until every create still running has asked for its next step.
    if (panes.backend().queued() < left) {
      std::this_thread::yield();
      continue;
    }
    // Runs exactly one queued step per running create, then counts again.
    panes.backend().pump(left);
  }
  for (auto& call : creates) EXPECT_TRUE(call.reply.get());
  EXPECT_EQ(panes.calls_of({"add_child_webview main pane-a"}).size(), 1u);
  auto* host = panes.host_window();
  // Exactly one child with the label exists on the host, so no duplicate was added.
  EXPECT_EQ(std::ranges::count_if(host->children, [](auto& child) { return child->options.label == "pane-a"; }), 1);
}

TEST(PaneCreateNative, HostWindowMissingOrUnreadable) {
  {
    PaneShell panes;
    // The calling window is still "main", but the application no longer lists it.
    auto host = panes.backend().window_list;
    // The command is started first and the window list is cleared before the reply is collected,
    // so the create finds no host.
    auto reply = [&] {
      auto outcome = testing::call_command(panes.shell, "pane_webview_window_create",
                                           testing::json_payload(create_args("pane-a", "http://x/")));
      panes.backend().window_list.clear();
      return outcome.get(panes.shell);
    }();
    EXPECT_EQ(error_of(reply), "PANE_LAYOUT_HOST_NOT_FOUND");
  }
  {
    PaneShell panes;
    // fail_next makes the next scale_factor call fail, and fail_text becomes the reply verbatim.
    panes.backend().fail_next = "scale_factor";
    panes.backend().fail_text = "scale unreadable";
    EXPECT_EQ(error_of(panes.host_call("pane_webview_window_create", create_args("pane-a", "http://x/"))),
              "scale unreadable");
    std::lock_guard lock(panes.layout().mutex);
    // A failed read of the host leaves no pane entry in the layout.
    EXPECT_TRUE(panes.layout().panes.empty());
  }
}

TEST(PaneCreateNative, PlatformFailuresBecomeTheReply) {
  // Each of these operations is made to fail in turn, and its text is passed back as the reply.
  for (const char* operation : {"add_child_webview", "set_auto_resize", "show_webview"}) {
    PaneShell panes;
    report_top_band(panes);
    panes.backend().fail_next = operation;
    panes.backend().fail_text = std::string(operation) + " failed";
    EXPECT_EQ(error_of(panes.host_call("pane_webview_window_create", create_args("pane-a", "http://x/"))),
              std::string(operation) + " failed");
  }
  // Navigation only happens on reuse, so a first create succeeds before navigate is made to fail;
  // no band is reported here.
  PaneShell panes;
  ASSERT_TRUE(panes.host_call("pane_webview_window_create", create_args("pane-a", "http://x/")));
  panes.backend().fail_next = "navigate";
  panes.backend().fail_text = "navigation refused";
  EXPECT_EQ(error_of(panes.host_call("pane_webview_window_create", create_args("pane-a", "http://y/"))),
            "navigation refused");
}

// --- owned-window mode ---

TEST(PaneCreateOwned, NewWindowIsABorderlessClickThroughWindowAtTheLogicalBounds) {
  PaneShell panes(PaneMode::Owned);
  // The browser arguments from the environment are trimmed of surrounding spaces.
  panes.env.set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "  --flag  ");
  ASSERT_TRUE(panes.host_call("pane_webview_window_create",
                              create_args("pane-a", "https://127.0.0.1:8443/x", {{"chromeBoot", "b();"}})));
  auto* window = panes.backend().find("pane-a");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->webview_window);
  // The window takes the logical bounds from the arguments: 10,20 at 300 by 200.
  EXPECT_EQ(window->options.inner_size.width, 300);
  EXPECT_EQ(window->options.inner_size.height, 200);
  ASSERT_TRUE(window->options.position);
  EXPECT_EQ(window->options.position->x, 10);
  EXPECT_EQ(window->options.position->y, 20);
  EXPECT_FALSE(window->options.resizable);
  EXPECT_FALSE(window->options.decorations);
  EXPECT_FALSE(window->options.focus_on_create);
  EXPECT_TRUE(window->options.skip_taskbar);
  EXPECT_TRUE(window->options.visible);
  EXPECT_EQ(window->shadow, platform::Shadow::Off);
  EXPECT_EQ(window->cursor_events, platform::CursorEvents::Ignore);
  auto& webview = window->children.front()->options;
  EXPECT_EQ(webview.url, "https://127.0.0.1:8443/x");
  EXPECT_EQ(webview.extra_init_scripts, std::vector<std::string>{pane_init_script("pane-a", "b();")});
  EXPECT_EQ(webview.additional_browser_args, "--flag");
  // Building the window, turning its shadow off and ignoring cursor events happen in this order.
  EXPECT_EQ(panes.calls_of({"create_webview_window", "set_shadow", "set_ignore_cursor_events"}),
            (std::vector<std::string>{"create_webview_window pane-a", "set_shadow pane-a off",
                                      "set_ignore_cursor_events pane-a ignore"}));
}

TEST(PaneCreateOwned, TinyOrNegativeSizeGivesOneLogicalPixelAndBlankBrowserArgsAreLeftOut) {
  PaneShell panes(PaneMode::Owned);
  panes.env.set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", " \t ");
  ASSERT_TRUE(panes.host_call("pane_webview_window_create",
                              create_args("pane-a", "http://x/", {{"width", 0}, {"height", -5}, {"visible", false}})));
  auto* window = panes.backend().find("pane-a");
  EXPECT_EQ(window->options.inner_size.width, 1);
  EXPECT_EQ(window->options.inner_size.height, 1);
  EXPECT_FALSE(window->options.visible);
  // Arguments made only of whitespace leave the browser arguments unset.
  EXPECT_FALSE(window->children.front()->options.additional_browser_args);
}

TEST(PaneCreateOwned, ASecondCreateHidesMovesNavigatesAndShowsOnlyWhenVisible) {
  for (bool visible : {true, false}) {
    PaneShell panes(PaneMode::Owned);
    ASSERT_TRUE(panes.host_call("pane_webview_window_create", create_args("pane-a", "http://x/")));
    // The pane window's own scale converts the logical bounds: 10.5 × 1.5 = 15.75 becomes 16,
    // 20.25 × 1.5 = 30.375 becomes 30, and 300 by 200 becomes 450 by 300.
    panes.backend().find("pane-a")->scale = 1.5;
    panes.backend().calls.clear();
    ASSERT_TRUE(panes.host_call("pane_webview_window_create",
                                create_args("pane-a", "http://y/", {{"x", 10.5}, {"y", 20.25}, {"visible", visible}})));
    std::vector<std::string> expected{"hide_window pane-a", "set_shadow pane-a off",
                                      "set_ignore_cursor_events pane-a ignore", "set_outer_rect pane-a 16,30 450x300",
                                      "navigate pane-a http://y/"};
    // Only a visible pane is given the "main" window as its owner and then shown.
    if (visible) expected.insert(expected.end(), {"set_owner pane-a main", "show_window pane-a"});
    EXPECT_EQ(panes.backend().calls, expected);
  }
}

// A failing shadow or hide call is ignored and the reply is still ok with null; other failing
// steps become the reply.
TEST(PaneCreateOwned, FailuresOfTheBuildOnTheMainThreadAreTheReply) {
  struct Case {
    bool existing;
    std::string operation;
    bool fails;
  };
  for (const auto& c : std::vector<Case>{{false, "create_webview_window", true},
                                         {false, "set_shadow", false},
                                         {false, "set_ignore_cursor_events", true},
                                         {true, "hide_window", false},
                                         {true, "set_shadow", false},
                                         {true, "set_ignore_cursor_events", true},
                                         {true, "set_outer_rect", true},
                                         {true, "navigate", true},
                                         {true, "show_window", true}}) {
    SCOPED_TRACE(c.operation + (c.existing ? " on re-use" : " on build"));
    PaneShell panes(PaneMode::Owned);
    if (c.existing) {
      ASSERT_TRUE(panes.host_call("pane_webview_window_create", create_args("pane-a", "http://x/")));
    }
    panes.backend().fail_next = c.operation;
    panes.backend().fail_text = "broken " + c.operation;
    EXPECT_EQ(error_of(panes.host_call("pane_webview_window_create", create_args("pane-a", "http://y/"))),
              c.fails ? "broken " + c.operation : "ok: null");
  }
}

TEST(PaneCreateOwned, AnEndedLoopIsTheReply) {
  PaneShell panes(PaneMode::Owned);
  // With the event loop stopped, no work can be queued to the main thread, so the create fails and
  // no window exists.
  panes.backend().stop(0);
  EXPECT_EQ(error_of(panes.host_call("pane_webview_window_create", create_args("pane-a", "http://x/"))),
            "the event loop is no longer running");
  EXPECT_FALSE(panes.backend().find("pane-a"));
}

TEST(PaneCreateOwned, RunsOffTheMainThreadAndBuildsOnIt) {
  PaneShell panes(PaneMode::Owned);
  // In owned mode the host page's web view is labelled "main".
  auto outcome = testing::call_command(panes.shell, "pane_webview_window_create",
                                       testing::json_payload(create_args("pane-a", "http://x/")), "main", "main");
  EXPECT_TRUE(outcome.served);
  // Nothing is built until the main thread takes its queued work.
  EXPECT_EQ(outcome.reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(panes.backend().find("pane-a"));
  // Collecting the reply lets the main thread run the queued build.
  EXPECT_EQ(error_of(outcome.get(panes.shell)), "ok: null");
  EXPECT_TRUE(panes.backend().find("pane-a"));
}

TEST(PaneCreate, DebugLogShowsTheNormalisedUrlModeAndBootLength) {
  PaneShell panes;
  // A per-process directory keeps concurrent test runs from sharing one log file.
  auto dir = std::filesystem::temp_directory_path() / ("korvi-create-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The log is written under TMPDIR, and KORVI_PANE_RELAY_DEBUG turns it on.
  panes.env.set("TMPDIR", dir.string());
  panes.env.set("KORVI_PANE_RELAY_DEBUG", "yes");
  report_top_band(panes);
  ASSERT_TRUE(panes.host_call("pane_webview_window_create", create_args("pane-a", "HTTP://LOCALHOST:3000/P")));
  ASSERT_TRUE(panes.host_call("pane_webview_window_create",
                              create_args("pane-a", "http://localhost/", {{"chromeBoot", "中"}, {"visible", false}})));
  std::ifstream in(dir / "korvi-pane-relay.log");
  std::vector<std::string> lines;
  // Drops everything up to and including the first "] " so that only the message text is compared.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
  std::filesystem::remove_all(dir);
  // The boot length counts bytes: "中" is three bytes in UTF-8. The first create logs an ADD_CHILD
  // and the second a REUSED with visible=false.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "create label=pane-a url=http://localhost:3000/P native_child=true boot_len=0",
                       "create ADD_CHILD ok label=pane-a visible=true slot=true",
                       "create label=pane-a url=http://localhost/ native_child=true boot_len=3",
                       "create REUSED label=pane-a visible=false slot=true",
                   }));
}

}  // namespace
}  // namespace korvi
